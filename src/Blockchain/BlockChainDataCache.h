// The balance cache: per address, the running totals of the transactions in
// "txn.db" (staked, withdrawn, received and spent per token) and the id of its
// latest transaction. It lives in memory only: the node's start-up replays
// "txn.db" into it (Init) before any server or the node client runs, and the
// chain synchronisation feeds it every transaction it appends.
//
// An entry is named by its address, its quantity (TCacheDataName) and its
// token id. Every address that took part in a transaction has a state of 48
// bytes holding the entries every such address has: its latest id and its
// received and spent totals of token 0. The rarer entries (other tokens, the
// stake) are records of 24 bytes of their own, tied to the address's state.
// Both lie in dense tables (BlockchainDenseTable.h): with the index, a state
// costs 56 to 64 bytes and a record of its own 32 to 40, so no entry a
// transaction makes costs more than 64 bytes (about 30 at a million
// addresses, bench_cache), where a slot per entry in a half-full table cost
// 80 to 160.
//
// One plain lock covers every operation as a whole, so a reader sees a
// transaction either not at all or completely applied; a transaction that
// cannot be applied (a negative field, an overflow) changes nothing. No
// operation calls out while holding the lock. Any thread may call any
// operation.
//
// The chain synchronisation feeds the cache through Feed()
// (BlockchainCacheFeed.h), in the order it appends; every operation below
// first waits for the batches opened (their appends begun) before it was
// called, so what it reads or changes is the cache of every transaction
// "txn.db" held then.
//
// Lock order: the chain sync's locks (src/Net) come before the cache's lock,
// LCS (Crypto.h) after it; no caller waits on the cache (or its feed) while
// holding a lock that a chain append takes. A chain file's lock is
// never held with it: Init reads "txn.db" before taking it. The feed's lock
// is never held with it either.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainCacheFeed.h"
#include "Blockchain/BlockchainDenseTable.h"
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

namespace cache {

// The entries every party of a transaction has, inline; Present tells which
// of them exist (a missing block id reads as all ones, a missing sum as 0).
struct TAddressState {
  std::array<uint8_t, 20> Address{};
  uint8_t Present = 0;
  uint8_t Pad[3]{};
  uint64_t Field[3]{};
};
static_assert(sizeof(TAddressState) == 48);

// Field of the inline entries: the block id, and token 0's received and spent totals.
constexpr int kInlineBlockId = 0;
constexpr int kInlineReceived = 1;
constexpr int kInlineSpent = 2;

// Any other entry: its address's position in the state table, name and token.
struct TOtherEntry {
  uint64_t Token = 0;
  uint64_t Value = 0;
  uint32_t Owner = 0;
  uint8_t Name = 0;
  uint8_t Pad[3]{};
};
static_assert(sizeof(TOtherEntry) == 24);

struct TOtherKey {
  uint32_t Owner;
  uint8_t Name;
  uint64_t Token;
};

struct TStateTraits {
  using TKey = std::array<uint8_t, 20>;
  using TRecord = TAddressState;
  static bool Matches(const TRecord& ARecord, const TKey& AKey) {
    return std::memcmp(ARecord.Address.data(), AKey.data(), AKey.size()) == 0;
  }
  static TKey KeyOf(const TRecord& ARecord) { return ARecord.Address; }
};

struct TOtherTraits {
  using TKey = TOtherKey;
  using TRecord = TOtherEntry;
  static bool Matches(const TRecord& ARecord, const TKey& AKey) {
    return ARecord.Token == AKey.Token && ARecord.Owner == AKey.Owner && ARecord.Name == AKey.Name;
  }
  static TKey KeyOf(const TRecord& ARecord) { return TOtherKey{ARecord.Owner, ARecord.Name, ARecord.Token}; }
};

struct TStateHash {
  TSeededHash Seeded;
  uint64_t operator()(const TStateTraits::TKey& AKey) const { return Seeded.Of(AKey); }
};

struct TOtherHash {
  TSeededHash Seeded;
  uint64_t operator()(const TOtherKey& AKey) const {
    return Seeded.Mix(AKey.Token, uint64_t{AKey.Owner} | uint64_t{AKey.Name} << 32);
  }
};

}  // namespace cache

class TDataCahe {
 public:
  // What a replay reports, each called without the cache's lock.
  struct TReplayNotes {
    // After each batch: transactions replayed so far, and in all.
    std::function<void(uint64_t ADone, uint64_t ATotal)> Progress;
    // A transaction the cache refused; it stays out, as it did when it arrived.
    std::function<void(uint64_t AId, const std::string& AWhy)> Skipped;
  };
  // The size of the cache, for its benchmark.
  struct TStats {
    size_t Entries = 0;
    size_t Bytes = 0;
  };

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
  // Empties the cache and replays "txn.db" from its first record, read in
  // large batches; a transaction the cache refuses is skipped. Readers may
  // see the cache part filled meanwhile: the start-up runs it before any. A file that is not whole
  // records raises EAssertionFailed (start-up mends the chain files first).
  void Init(const TReplayNotes& ANotes = {}) LOCKS_EXCLUDED(FLock);
  TStats Stats() LOCKS_EXCLUDED(FLock);

  // The way the chain synchronisation's transactions come in.
  TCacheFeed& Feed() { return FFeed; }

 private:
  // The feed's part: the whole records of APayload in order, the first with
  // id AFirstId, the lock taken for a run of them at a time; each one refused
  // goes to ASkipped with its reason.
  void ApplyRecords(const uint8_t* APayload, size_t ABytes, uint64_t AFirstId,
                    std::vector<std::pair<uint64_t, std::string>>& ASkipped) LOCKS_EXCLUDED(FLock);
  void ApplyTxn(const TTxn& ATxn, uint64_t ATxId) EXCLUSIVE_LOCKS_REQUIRED(FLock);
  // The place of an entry's value, or nullptr when it has none.
  uint64_t* Find(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t ATokenId)
      EXCLUSIVE_LOCKS_REQUIRED(FLock);
  uint64_t ValueOf(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t ATokenId)
      EXCLUSIVE_LOCKS_REQUIRED(FLock);
  uint64_t StakeBalance(const TAddressBlock& AAddress) EXCLUSIVE_LOCKS_REQUIRED(FLock);

  friend class TCacheStaging;
  friend class TCacheFeed;

  Mutex FLock ACQUIRED_BEFORE(LCS);
  TDenseTable<cache::TStateTraits, cache::TStateHash> FStates GUARDED_BY(FLock);
  TDenseTable<cache::TOtherTraits, cache::TOtherHash> FOthers GUARDED_BY(FLock);
  size_t FEntries GUARDED_BY(FLock) = 0;
  TCacheFeed FFeed{*this};
};

// Made by InitChainData, before any other thread runs, and never freed; read-only after.
extern TDataCahe* DataCache;

}  // namespace kelto
