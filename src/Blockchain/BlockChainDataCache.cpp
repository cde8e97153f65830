#include "Blockchain/BlockChainDataCache.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Platform/Checked.h"
#include "Platform/Exceptions.h"

namespace kelto {

TDataCahe* DataCache = nullptr;

namespace {

// The inline field of an entry, or -1 for an entry kept on its own.
int InlineField(TCacheDataName AName, uint64_t AToken) {
  if (AToken != 0) return -1;
  switch (AName) {
    case cdnBlockId:
      return cache::kInlineBlockId;
    case cdnIncBalance:
      return cache::kInlineReceived;
    case cdnDecBalance:
      return cache::kInlineSpent;
    default:
      return -1;
  }
}

}  // namespace

// The changes of one transaction, made against the cache's current values and
// committed only when every step succeeded. Steps run in order, and a later
// step on the same entry sees the earlier one's result. A transaction names
// at most two addresses and five entries.
class TCacheStaging {
 public:
  // Room for every new state and entry is made first, so the commit cannot
  // fail; records never move, so the places found now are still theirs then.
  explicit TCacheStaging(TDataCahe& ACache) EXCLUSIVE_LOCKS_REQUIRED(ACache.FLock) NO_THREAD_SAFETY_ANALYSIS
      : FCache(ACache) {
    FCache.FStates.Reserve(kMaxParties);
    FCache.FOthers.Reserve(kMaxChanges);
  }

  // The party of AAddress, its state looked up on first mention.
  int Party(const TAddressBlock& AAddress) NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < FPartyCount; ++i)
      if (FParties[i].Address == AAddress.Data) return i;
    KELTO_ASSERT(FPartyCount < kMaxParties);
    FParties[FPartyCount] = TParty{AAddress.Data, FCache.FStates.Find(AAddress.Data)};
    return FPartyCount++;
  }

  void Add(int AParty, TCacheDataName AName, uint64_t AToken, uint64_t AValue) {
    TChange& c = Change(AParty, AName, AToken);
    c.Value = CheckedAdd(c.Value, AValue);
  }
  void Set(int AParty, TCacheDataName AName, uint64_t AToken, uint64_t AValue) {
    Change(AParty, AName, AToken).Value = AValue;
  }

  void Commit() NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < FPartyCount; ++i) {
      TParty& p = FParties[i];
      if (p.Pos == kNone) {
        cache::TAddressState state;
        state.Address = p.Address;
        p.Pos = FCache.FStates.Append(state);
      }
    }
    for (size_t i = 0; i < FCount; ++i) {
      const TChange& c = FChanges[i];
      const uint32_t owner = FParties[c.Party].Pos;
      const int field = InlineField(c.Name, c.Token);
      if (field >= 0) {
        cache::TAddressState& state = FCache.FStates.At(owner);
        const auto bit = static_cast<uint8_t>(1u << field);
        if (!(state.Present & bit)) ++FCache.FEntries;
        state.Present |= bit;
        state.Field[field] = c.Value;
      } else if (c.Slot) {
        *c.Slot = c.Value;
      } else {
        cache::TOtherEntry entry;
        entry.Token = c.Token;
        entry.Value = c.Value;
        entry.Owner = owner;
        entry.Name = c.Name;
        FCache.FOthers.Append(entry);
        ++FCache.FEntries;
      }
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr int kMaxParties = 2;
  static constexpr size_t kMaxChanges = 5;

  struct TParty {
    std::array<uint8_t, 20> Address;
    uint32_t Pos;  // in the state table, or kNone for an address new to the cache
  };
  struct TChange {
    int Party;
    TCacheDataName Name;
    uint64_t Token;
    uint64_t* Slot;  // the place of an existing entry kept on its own, else nullptr
    uint64_t Value;
  };

  TChange& Change(int AParty, TCacheDataName AName, uint64_t AToken) NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i = 0; i < FCount; ++i)
      if (FChanges[i].Party == AParty && FChanges[i].Name == AName && FChanges[i].Token == AToken)
        return FChanges[i];
    KELTO_ASSERT(FCount < kMaxChanges);
    TChange c{AParty, AName, AToken, nullptr, 0};
    const uint32_t pos = FParties[AParty].Pos;
    if (pos != kNone) {
      const int field = InlineField(AName, AToken);
      if (field >= 0) {
        c.Value = FCache.FStates.At(pos).Field[field];  // 0 while missing
      } else {
        const uint32_t other = FCache.FOthers.Find(cache::TOtherKey{pos, AName, AToken});
        if (other != kNone) {
          c.Slot = &FCache.FOthers.At(other).Value;
          c.Value = *c.Slot;
        }
      }
    }
    FChanges[FCount] = c;
    return FChanges[FCount++];
  }

  TDataCahe& FCache;
  TParty FParties[kMaxParties]{};
  int FPartyCount = 0;
  TChange FChanges[kMaxChanges]{};
  size_t FCount = 0;
};

uint64_t* TDataCahe::Find(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t ATokenId) {
  const uint32_t pos = FStates.Find(AAddress.Data);
  if (pos == UINT32_MAX) return nullptr;
  const int field = InlineField(ADataName, ATokenId);
  if (field >= 0) {
    cache::TAddressState& state = FStates.At(pos);
    return state.Present & (1u << field) ? &state.Field[field] : nullptr;
  }
  const uint32_t other = FOthers.Find(cache::TOtherKey{pos, ADataName, ATokenId});
  return other == UINT32_MAX ? nullptr : &FOthers.At(other).Value;
}

uint64_t TDataCahe::ValueOf(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t ATokenId) {
  const uint64_t* v = Find(AAddress, ADataName, ATokenId);
  return v ? *v : 0;
}

void TDataCahe::UpdateCache(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t AValue,
                            uint64_t ATokenId) {
  FFeed.CatchUp();
  MutexLock lock(FLock);
  TCacheStaging stage(*this);
  const int party = stage.Party(AAddress);
  if (ADataName == cdnBlockId)
    stage.Set(party, ADataName, ATokenId, AValue);
  else
    stage.Add(party, ADataName, ATokenId, AValue);
  stage.Commit();
}

void TDataCahe::UpdateCache(const TMemBlock<TTxn>& ATxn, uint64_t ATxId) {
  FFeed.CatchUp();
  MutexLock lock(FLock);
  ApplyTxn(ATxn.Data, ATxId);
}

void TDataCahe::ApplyRecords(const uint8_t* APayload, size_t ABytes, uint64_t AFirstId,
                             std::vector<std::pair<uint64_t, std::string>>& ASkipped) {
  // A run of transactions a lock: readers wait at most that long, and the
  // lock is not taken and given back once a transaction.
  constexpr size_t kRun = 256;
  constexpr size_t kSize = sizeof(TTxn);
  const size_t count = ABytes / kSize;
  for (size_t first = 0; first < count; first += kRun) {
    const size_t end = std::min(count, first + kRun);
    MutexLock lock(FLock);
    for (size_t k = first; k < end; ++k) {
      TMemBlock<TTxn> txn;
      std::memcpy(txn.Image(), APayload + k * kSize, kSize);
      try {
        ApplyTxn(txn.Data, AFirstId + k);
      } catch (const std::exception& e) {
        ASkipped.emplace_back(AFirstId + k, e.what());
      }
    }
  }
}

void TDataCahe::ApplyTxn(const TTxn& ATxn, uint64_t ATxId) {
  const TTxn& tx = ATxn;
  const TAddressBlock& sender = tx.Sender.Address;
  const TAddressBlock& receiver = tx.Receiver.Address;
  FStates.Prefetch(sender.Data);
  FStates.Prefetch(receiver.Data);
  TCacheStaging stage(*this);
  const int from = stage.Party(sender);
  const int to = stage.Party(receiver);
  switch (tx.TxnType) {
    case txSend: {
      const auto amount = CheckedCast<uint64_t>(tx.Amount);
      const auto token = CheckedCast<uint64_t>(tx.TokenId);
      stage.Add(from, cdnDecBalance, token, amount);
      stage.Add(to, cdnIncBalance, token, amount);
      break;
    }
    case txStake:
      stage.Add(from, cdnIncStakeSum, 0, CheckedCast<uint64_t>(tx.Amount));
      break;
    case txUnStake:
      stage.Add(from, cdnDecStakeSum, 0, CheckedCast<uint64_t>(tx.Amount));
      break;
    default:
      // Other kinds move no amount the cache knows of.
      break;
  }
  const auto fee = CheckedCast<uint64_t>(tx.Fee.Fee1);
  const auto feeToken = CheckedCast<uint64_t>(tx.Fee.TokenFee1Id);
  stage.Add(from, cdnDecBalance, feeToken, fee);
  stage.Set(from, cdnBlockId, 0, ATxId);
  stage.Set(to, cdnBlockId, 0, ATxId);
  stage.Commit();
}

uint64_t TDataCahe::GetLastTxId(const TAddressBlock& AAddress) {
  FFeed.CatchUp();
  MutexLock lock(FLock);
  const uint64_t* v = Find(AAddress, cdnBlockId, 0);
  return v ? *v : std::numeric_limits<uint64_t>::max();
}

uint64_t TDataCahe::StakeBalance(const TAddressBlock& AAddress) {
  const uint64_t staked = ValueOf(AAddress, cdnIncStakeSum, 0);
  const uint64_t withdrawn = ValueOf(AAddress, cdnDecStakeSum, 0);
  KELTO_ASSERT(withdrawn <= staked);
  return staked - withdrawn;
}

uint64_t TDataCahe::GetStakeBalance(const TAddressBlock& AAddress) {
  FFeed.CatchUp();
  MutexLock lock(FLock);
  return StakeBalance(AAddress);
}

uint64_t TDataCahe::GetTokenBalance(const TAddressBlock& AAddress, uint64_t ATokenId) {
  FFeed.CatchUp();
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

void TDataCahe::Init(const TReplayNotes& ANotes) {
  // About 1.3 MB a read: few system calls, and the file's lock is held for
  // one read at a time, never with the cache's.
  constexpr uint64_t kBatch = 4096;
  constexpr size_t kSize = sizeof(TTxn);
  // What the feed still holds is in the file too: replayed below, not twice.
  FFeed.CatchUp();
  {
    MutexLock lock(FLock);
    FStates = decltype(FStates)();
    FOthers = decltype(FOthers)();
    FEntries = 0;
  }
  const uint64_t count = TTxn::NextId();
  for (uint64_t first = 0; first < count; first += kBatch) {
    if (first > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) throw ERangeError();
    const auto amount = static_cast<int32_t>(std::min(kBatch, count - first));
    const TBytes batch = TMemBlock<TTxn>::ByteArrayFromFile(TTxn::Filename, static_cast<int32_t>(first), amount);
    // The feed was caught up with above.
    std::vector<std::pair<uint64_t, std::string>> skipped;
    ApplyRecords(batch.data(), batch.size(), first, skipped);
    if (ANotes.Skipped)
      for (const auto& [id, why] : skipped) ANotes.Skipped(id, why);
    if (ANotes.Progress) ANotes.Progress(first + batch.size() / kSize, count);
  }
}

TDataCahe::TStats TDataCahe::Stats() {
  FFeed.CatchUp();
  MutexLock lock(FLock);
  return TStats{FEntries, sizeof(*this) + FStates.MemoryBytes() + FOthers.MemoryBytes()};
}

}  // namespace kelto
