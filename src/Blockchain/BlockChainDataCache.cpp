#include "Blockchain/BlockChainDataCache.h"

#include <limits>
#include <utility>
#include <vector>

#include "Platform/Checked.h"
#include "Platform/Exceptions.h"

namespace kelto {

TDataCahe* DataCache = nullptr;

namespace {

// The changes of one transaction, made against the cache's current values and
// committed only when every step succeeded. Steps run in order, and a later
// step on the same key sees the earlier one's result.
class TStaging {
 public:
  explicit TStaging(std::unordered_map<std::string, uint64_t>& AData) : FData(AData) {}

  void Add(const std::string& AKey, uint64_t AValue) { Set(AKey, CheckedAdd(Current(AKey), AValue)); }
  void Set(const std::string& AKey, uint64_t AValue) {
    for (auto& entry : FChanges)
      if (entry.first == AKey) {
        entry.second = AValue;
        return;
      }
    FChanges.emplace_back(AKey, AValue);
  }
  void Commit() {
    for (auto& entry : FChanges) FData[entry.first] = entry.second;
  }

 private:
  uint64_t Current(const std::string& AKey) const {
    for (const auto& entry : FChanges)
      if (entry.first == AKey) return entry.second;
    const auto it = FData.find(AKey);
    return it == FData.end() ? 0 : it->second;
  }

  std::unordered_map<std::string, uint64_t>& FData;
  std::vector<std::pair<std::string, uint64_t>> FChanges;
};

}  // namespace

std::string TDataCahe::Key(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t ATokenId) {
  return AAddress.ToHex() + "~" + std::to_string(static_cast<unsigned>(ADataName)) + "~" + std::to_string(ATokenId);
}

uint64_t TDataCahe::ValueOf(const std::string& AKey) {
  const auto it = FData.find(AKey);
  return it == FData.end() ? 0 : it->second;
}

void TDataCahe::UpdateCache(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t AValue,
                            uint64_t ATokenId) {
  TLockGuard lock(FLock);
  const std::string key = Key(AAddress, ADataName, ATokenId);
  if (ADataName == cdnBlockId)
    FData[key] = AValue;
  else
    FData[key] = CheckedAdd(ValueOf(key), AValue);
}

void TDataCahe::UpdateCache(const TMemBlock<TTxn>& ATxn, uint64_t ATxId) {
  const TTxn& tx = ATxn.Data;
  TLockGuard lock(FLock);
  TStaging stage(FData);
  switch (tx.TxnType) {
    case txSend: {
      const auto amount = CheckedCast<uint64_t>(tx.Amount);
      const auto token = CheckedCast<uint64_t>(tx.TokenId);
      stage.Add(Key(tx.Sender.Address, cdnDecBalance, token), amount);
      stage.Add(Key(tx.Receiver.Address, cdnIncBalance, token), amount);
      break;
    }
    case txStake:
      stage.Add(Key(tx.Sender.Address, cdnIncStakeSum, 0), CheckedCast<uint64_t>(tx.Amount));
      break;
    case txUnStake:
      stage.Add(Key(tx.Sender.Address, cdnDecStakeSum, 0), CheckedCast<uint64_t>(tx.Amount));
      break;
    default:
      // Other kinds move no amount the cache knows of.
      break;
  }
  const auto fee = CheckedCast<uint64_t>(tx.Fee.Fee1);
  const auto feeToken = CheckedCast<uint64_t>(tx.Fee.TokenFee1Id);
  stage.Add(Key(tx.Sender.Address, cdnDecBalance, feeToken), fee);
  stage.Set(Key(tx.Sender.Address, cdnBlockId, 0), ATxId);
  stage.Set(Key(tx.Receiver.Address, cdnBlockId, 0), ATxId);
  stage.Commit();
}

uint64_t TDataCahe::GetLastTxId(const TAddressBlock& AAddress) {
  TLockGuard lock(FLock);
  const auto it = FData.find(Key(AAddress, cdnBlockId, 0));
  return it == FData.end() ? std::numeric_limits<uint64_t>::max() : it->second;
}

uint64_t TDataCahe::GetStakeBalance(const TAddressBlock& AAddress) {
  TLockGuard lock(FLock);
  const uint64_t staked = ValueOf(Key(AAddress, cdnIncStakeSum, 0));
  const uint64_t withdrawn = ValueOf(Key(AAddress, cdnDecStakeSum, 0));
  KELTO_ASSERT(withdrawn <= staked);
  return staked - withdrawn;
}

uint64_t TDataCahe::GetTokenBalance(const TAddressBlock& AAddress, uint64_t ATokenId) {
  TLockGuard lock(FLock);
  const uint64_t received = ValueOf(Key(AAddress, cdnIncBalance, ATokenId));
  const uint64_t spent = ValueOf(Key(AAddress, cdnDecBalance, ATokenId));
  KELTO_ASSERT(spent <= received);
  uint64_t balance = received - spent;
  if (ATokenId == 0) {
    const uint64_t stake = GetStakeBalance(AAddress);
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
