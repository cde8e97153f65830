// The balance cache: per address, the running totals of the transactions the
// node appended to "txn.db" during this run (staked, withdrawn, received and
// spent per token) and the id of its latest transaction. It lives in memory
// only and starts empty.
//
// An entry is named by its address, its quantity (TCacheDataName) and its
// token id, kept as one 32-byte binary key in an open-addressing table whose
// hash is keyed by a random seed. One plain lock covers every operation as a
// whole, so a reader sees a transaction either not at all or completely
// applied; a transaction that cannot be applied (a negative field, an
// overflow) changes nothing. No operation calls out while holding the lock.
// Any thread may call any operation.
//
// Lock order: the node server's and the chain sync's locks (src/Net) come
// before the cache's lock, LCS (Crypto.h) after it. A chain file's lock is
// never held with it: Init reads "txn.db" before taking it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainTxn.h"
#include "Crypto/Crypto.h"
#include "Platform/Sync.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

enum TCacheDataName : uint8_t {
  cdnIncStakeSum = 0,
  cdnDecStakeSum = 1,
  cdnBlockId = 2,
  cdnIncBalance = 3,
  cdnDecBalance = 4,
};

// The name of one entry: two keys are equal exactly when address, quantity
// and token id all are. Compared and hashed as 32 raw bytes, so the padding
// is always zero.
struct TCacheKey {
  std::array<uint8_t, 20> Address{};
  uint8_t Name = 0;
  // 1 in every key made by Of; an empty slot of the table holds a key of 0s,
  // which no real key equals.
  uint8_t Filled = 0;
  uint8_t Pad[2]{};
  uint64_t Token = 0;

  static TCacheKey Of(const TAddressBlock& AAddress, TCacheDataName AName, uint64_t AToken) {
    TCacheKey k;
    k.Address = AAddress.Data;
    k.Name = AName;
    k.Filled = 1;
    k.Token = AToken;
    return k;
  }
  friend bool operator==(const TCacheKey& a, const TCacheKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};
static_assert(sizeof(TCacheKey) == 32);

// A hash of the key's 32 bytes under a seed drawn from the secure random
// source for each instance: whoever picks the addresses of transactions cannot
// aim many keys at one run of the table.
class TSeededCacheHash {
 public:
  TSeededCacheHash();
  uint64_t operator()(const TCacheKey& AKey) const;

 private:
  std::array<uint64_t, 6> FSeed;
};

// The map from key to unsigned 64-bit value: linear probing over a
// power-of-two array kept at most half full. Entries are only added or
// changed, never removed. Not locked: its owner locks.
template <typename THash>
class TCacheTable {
 public:
  explicit TCacheTable(THash AHash = THash()) : FHash(std::move(AHash)) {}

  size_t Size() const { return FSize; }

  // The value under AKey, or nullptr when there is none. The pointer stays
  // valid until the table grows (see Reserve).
  uint64_t* Find(const TCacheKey& AKey) {
    if (FSlots.empty()) return nullptr;
    TSlot& s = FSlots[Probe(FSlots, AKey)];
    return s.Key.Filled ? &s.Value : nullptr;
  }
  const uint64_t* Find(const TCacheKey& AKey) const { return const_cast<TCacheTable*>(this)->Find(AKey); }

  // Starts loading the slot where AKey's run begins, so that the lookups of
  // one transaction wait for memory together rather than in turn.
  void Prefetch(const TCacheKey& AKey) const {
    if (!FSlots.empty()) __builtin_prefetch(&FSlots[static_cast<size_t>(FHash(AKey)) & (FSlots.size() - 1)]);
  }

  // Makes room for AMore keys, so that the next AMore Inserts neither
  // allocate nor move a value. When the allocation fails the table is as it
  // was.
  void Reserve(size_t AMore) {
    const size_t need = (FSize + AMore) * 2;
    if (need <= FSlots.size()) return;
    size_t capacity = FSlots.empty() ? 64 : FSlots.size();
    while (capacity < need) capacity *= 2;
    std::vector<TSlot> slots(capacity);
    for (const TSlot& s : FSlots)
      if (s.Key.Filled) slots[Probe(slots, s.Key)] = s;
    FSlots.swap(slots);
  }

  // Adds AKey, which must be missing, with AValue.
  void Insert(const TCacheKey& AKey, uint64_t AValue) {
    Reserve(1);
    TSlot& s = FSlots[Probe(FSlots, AKey)];
    s.Key = AKey;
    s.Value = AValue;
    ++FSize;
  }

 private:
  struct TSlot {
    TCacheKey Key;
    uint64_t Value = 0;
  };

  // The slot that holds AKey, or the empty slot that ends its run. At least
  // half of ASlots is empty, so the loop ends.
  size_t Probe(const std::vector<TSlot>& ASlots, const TCacheKey& AKey) const {
    const size_t mask = ASlots.size() - 1;
    for (size_t i = static_cast<size_t>(FHash(AKey)) & mask;; i = (i + 1) & mask)
      if (!ASlots[i].Key.Filled || ASlots[i].Key == AKey) return i;
  }

  THash FHash;
  std::vector<TSlot> FSlots;
  size_t FSize = 0;
};

class TDataCahe {
 public:
  // cdnBlockId replaces the entry; every other name adds to it (EIntOverflow
  // beyond 2^64 - 1, the entry unchanged).
  void UpdateCache(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t AValue, uint64_t ATokenId)
      LOCKS_EXCLUDED(FLock);
  // Applies transaction ATxId: its amount by type, the sender's fee, and both
  // parties' latest id. A negative Amount, TokenId, Fee1 or TokenFee1Id raises
  // ERangeError, an overflow EIntOverflow; either way nothing is applied.
  void UpdateCache(const TMemBlock<TTxn>& ATxn, uint64_t ATxId) LOCKS_EXCLUDED(FLock);
  // All ones when the address has no transaction here.
  uint64_t GetLastTxId(const TAddressBlock& AAddress) LOCKS_EXCLUDED(FLock);
  // Staked minus withdrawn; EAssertionFailed when withdrawn exceeds staked.
  uint64_t GetStakeBalance(const TAddressBlock& AAddress) LOCKS_EXCLUDED(FLock);
  // Received minus spent, and for token 0 minus the stake; EAssertionFailed
  // when a subtraction would go below zero.
  uint64_t GetTokenBalance(const TAddressBlock& AAddress, uint64_t ATokenId) LOCKS_EXCLUDED(FLock);
  // Replays "txn.db" from its first record.
  void Init() LOCKS_EXCLUDED(FLock);

 private:
  uint64_t ValueOf(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t ATokenId) const
      EXCLUSIVE_LOCKS_REQUIRED(FLock);
  uint64_t StakeBalance(const TAddressBlock& AAddress) const EXCLUSIVE_LOCKS_REQUIRED(FLock);

  Mutex FLock ACQUIRED_BEFORE(LCS);
  TCacheTable<TSeededCacheHash> FData GUARDED_BY(FLock);
};

// Made by InitChainData, before any other thread runs, and never freed; read-only after.
extern TDataCahe* DataCache;

}  // namespace kelto
