#include "Blockchain/BlockChainDataCache.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <limits>

#include "Platform/Checked.h"
#include "Platform/Exceptions.h"

namespace kelto {

TDataCahe* DataCache = nullptr;

namespace {

__extension__ typedef unsigned __int128 TUInt128;

// The 128-bit product folded to 64 bits: every input bit reaches the middle
// bits of the result.
inline uint64_t MultiplyFold(uint64_t a, uint64_t b) {
  const TUInt128 r = static_cast<TUInt128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t Word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The changes of one transaction, made against the cache's current values and
// committed only when every step succeeded. Steps run in order, and a later
// step on the same key sees the earlier one's result. A transaction names at
// most five keys.
class TStaging {
 public:
  // Room for every key is made first, so the slots found now are still the
  // values' places at the commit, and the commit cannot fail.
  explicit TStaging(TCacheTable<TSeededCacheHash>& AData) : FData(AData) { FData.Reserve(kMaxChanges); }

  void Add(const TCacheKey& AKey, uint64_t AValue) {
    TChange& c = Change(AKey);
    c.Value = CheckedAdd(c.Value, AValue);
  }
  void Set(const TCacheKey& AKey, uint64_t AValue) { Change(AKey).Value = AValue; }
  void Commit() {
    for (size_t i = 0; i < FCount; ++i) {
      const TChange& c = FChanges[i];
      if (c.Slot)
        *c.Slot = c.Value;
      else
        FData.Insert(c.Key, c.Value);
    }
  }

 private:
  static constexpr size_t kMaxChanges = 5;

  struct TChange {
    TCacheKey Key;
    uint64_t* Slot;  // the value's place in the table, or nullptr for a new key
    uint64_t Value;
  };

  TChange& Change(const TCacheKey& AKey) {
    for (size_t i = 0; i < FCount; ++i)
      if (FChanges[i].Key == AKey) return FChanges[i];
    KELTO_ASSERT(FCount < kMaxChanges);
    uint64_t* slot = FData.Find(AKey);
    FChanges[FCount] = TChange{AKey, slot, slot ? *slot : 0};
    return FChanges[FCount++];
  }

  TCacheTable<TSeededCacheHash>& FData;
  TChange FChanges[kMaxChanges];
  size_t FCount = 0;
};

}  // namespace

TSeededCacheHash::TSeededCacheHash() {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(FSeed.data()), static_cast<int>(sizeof FSeed)) != 1) {
    // Still a sound hash, only a guessable one.
    ERR_clear_error();
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<uintptr_t>(this);
    for (auto& s : FSeed) {
      x += 0x9E3779B97F4A7C15ull;
      s = MultiplyFold(x, 0xBF58476D1CE4E5B9ull);
    }
  }
}

uint64_t TSeededCacheHash::operator()(const TCacheKey& AKey) const {
  const auto* p = reinterpret_cast<const uint8_t*>(&AKey);
  const uint64_t a = MultiplyFold(Word(p) ^ FSeed[0], Word(p + 8) ^ FSeed[1]);
  const uint64_t b = MultiplyFold(Word(p + 16) ^ FSeed[2], Word(p + 24) ^ FSeed[3]);
  return MultiplyFold(a ^ FSeed[4], b ^ FSeed[5]);
}

uint64_t TDataCahe::ValueOf(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t ATokenId) const {
  const uint64_t* v = FData.Find(TCacheKey::Of(AAddress, ADataName, ATokenId));
  return v ? *v : 0;
}

void TDataCahe::UpdateCache(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t AValue,
                            uint64_t ATokenId) {
  const TCacheKey key = TCacheKey::Of(AAddress, ADataName, ATokenId);
  MutexLock lock(FLock);
  uint64_t* slot = FData.Find(key);
  const uint64_t value = ADataName == cdnBlockId ? AValue : CheckedAdd(slot ? *slot : 0, AValue);
  if (slot)
    *slot = value;
  else
    FData.Insert(key, value);
}

void TDataCahe::UpdateCache(const TMemBlock<TTxn>& ATxn, uint64_t ATxId) {
  const TTxn& tx = ATxn.Data;
  const TAddressBlock& sender = tx.Sender.Address;
  const TAddressBlock& receiver = tx.Receiver.Address;
  const TCacheKey senderBlock = TCacheKey::Of(sender, cdnBlockId, 0);
  const TCacheKey receiverBlock = TCacheKey::Of(receiver, cdnBlockId, 0);
  MutexLock lock(FLock);
  TStaging stage(FData);
  FData.Prefetch(senderBlock);
  FData.Prefetch(receiverBlock);
  switch (tx.TxnType) {
    case txSend: {
      const auto amount = CheckedCast<uint64_t>(tx.Amount);
      const auto token = CheckedCast<uint64_t>(tx.TokenId);
      const TCacheKey spent = TCacheKey::Of(sender, cdnDecBalance, token);
      const TCacheKey received = TCacheKey::Of(receiver, cdnIncBalance, token);
      FData.Prefetch(spent);
      FData.Prefetch(received);
      stage.Add(spent, amount);
      stage.Add(received, amount);
      break;
    }
    case txStake:
      stage.Add(TCacheKey::Of(sender, cdnIncStakeSum, 0), CheckedCast<uint64_t>(tx.Amount));
      break;
    case txUnStake:
      stage.Add(TCacheKey::Of(sender, cdnDecStakeSum, 0), CheckedCast<uint64_t>(tx.Amount));
      break;
    default:
      // Other kinds move no amount the cache knows of.
      break;
  }
  const auto fee = CheckedCast<uint64_t>(tx.Fee.Fee1);
  const auto feeToken = CheckedCast<uint64_t>(tx.Fee.TokenFee1Id);
  stage.Add(TCacheKey::Of(sender, cdnDecBalance, feeToken), fee);
  stage.Set(senderBlock, ATxId);
  stage.Set(receiverBlock, ATxId);
  stage.Commit();
}

uint64_t TDataCahe::GetLastTxId(const TAddressBlock& AAddress) {
  const TCacheKey key = TCacheKey::Of(AAddress, cdnBlockId, 0);
  MutexLock lock(FLock);
  const uint64_t* v = FData.Find(key);
  return v ? *v : std::numeric_limits<uint64_t>::max();
}

uint64_t TDataCahe::StakeBalance(const TAddressBlock& AAddress) const {
  const uint64_t staked = ValueOf(AAddress, cdnIncStakeSum, 0);
  const uint64_t withdrawn = ValueOf(AAddress, cdnDecStakeSum, 0);
  KELTO_ASSERT(withdrawn <= staked);
  return staked - withdrawn;
}

uint64_t TDataCahe::GetStakeBalance(const TAddressBlock& AAddress) {
  MutexLock lock(FLock);
  return StakeBalance(AAddress);
}

uint64_t TDataCahe::GetTokenBalance(const TAddressBlock& AAddress, uint64_t ATokenId) {
  MutexLock lock(FLock);
  const uint64_t received = ValueOf(AAddress, cdnIncBalance, ATokenId);
  const uint64_t spent = ValueOf(AAddress, cdnDecBalance, ATokenId);
  KELTO_ASSERT(spent <= received);
  uint64_t balance = received - spent;
  if (ATokenId == 0) {
    const uint64_t stake = StakeBalance(AAddress);
    KELTO_ASSERT(stake <= balance);
    balance -= stake;
  }
  return balance;
}

void TDataCahe::Init() {
  const uint64_t count = TTxn::NextId();
  for (uint64_t id = 0; id < count; ++id) {
    // The record is read before the cache's lock is taken: no file lock inside it.
    const auto txn = TMemBlock<TTxn>::ReadFromFile(TTxn::Filename, id);
    UpdateCache(txn, id);
  }
}

}  // namespace kelto
