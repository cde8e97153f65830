#include "Net/NetChainSync.h"

#include <exception>
#include <utility>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainReward.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"
#include "Core/AppLogs.h"
#include "Net/NetConnection.h"
#include "Net/NetFrame.h"
#include "Platform/ByteCodec.h"

namespace kelto {

const std::array<TChainInfo, 4>& SyncChains() {
  static const std::array<TChainInfo, 4> chains = {{
      {GetRewardBlocks, &TReward::FileName, sizeof(TReward)},
      {GetTxnBlocks, &TTxn::Filename, sizeof(TTxn)},
      {GetAccountBlocks, &TAccount::Filename, sizeof(TAccount)},
      {GetValidationBlocks, &TValidation::FileName, sizeof(TValidation)},
  }};
  return chains;
}

int SyncChainIndex(uint8_t ACode) {
  const auto& chains = SyncChains();
  for (size_t i = 0; i < chains.size(); ++i)
    if (chains[i].Code == ACode) return static_cast<int>(i);
  return -1;
}

TBytes CountBytes(uint64_t ACount) {
  TBytes bytes(sizeof(ACount));
  PutLE<uint64_t>(bytes.data(), ACount);
  return bytes;
}

TBytes GetBlocksCountBytes(const TChainInfo& AChain, uint64_t* ACount) {
  const uint64_t count = blockdata::RecordsCount(*AChain.File, AChain.RecordSize);
  if (ACount) *ACount = count;
  return CountBytes(count);
}

TChainAnswer ApplyChainAnswer(const TChainInfo& AChain, uint64_t AAskedFrom, TBytes APayload, std::string& AError,
                              const TAnswerOutcome& AOutcome, const TRoomBack& ARoomBack,
                              TRoomBack ACacheRoomBack) {
  uint64_t fromId = 0;
  const size_t n = APayload.size() / AChain.RecordSize;
  const auto done = [&](TChainAnswer AResult) {
    // Whatever the outcome's handler meets, records in the file must reach
    // the cache. The payload is done with here, unless the cache took it.
    try {
      const TRoomBack& roomBack = ARoomBack ? ARoomBack : ACacheRoomBack;
      if (roomBack && !APayload.empty()) roomBack(std::move(APayload));
    } catch (...) {
    }
    try {
      if (AOutcome) AOutcome(AResult, fromId + n, AError);
    } catch (...) {
    }
    return AResult;
  };
  // An archiver's error answer (byte 4 and a text) is the usual case; checked
  // before the file is touched, so a damaged answer never meets the file.
  if (APayload.size() % AChain.RecordSize != 0) {
    AError = "the answer of " + std::to_string(APayload.size()) + " bytes is not whole records of " +
             std::to_string(AChain.RecordSize) + " bytes";
    return done(TChainAnswer::Refused);
  }
  const bool feedsCache = AChain.Code == GetTxnBlocks && n > 0;
  try {
    fromId = blockdata::RecordsCount(*AChain.File, AChain.RecordSize);
    if (fromId != AAskedFrom) return done(TChainAnswer::Misplaced);
  } catch (const std::exception& e) {
    AError = e.what();
    return done(TChainAnswer::LocalFailure);
  }
  // Opened before the append: a reader of the cache that finds the records
  // in the file waits for them in the cache.
  TCacheFeed* const feed = feedsCache ? &DataCache->Feed() : nullptr;
  const uint64_t batch = feed ? feed->Open() : 0;
  // A payload whose memory is wanted back is read back from the file, as
  // the append leaves it open.
  const bool readBack = feed && ARoomBack;
  std::shared_ptr<const blockdata::TAppendedFile> appended;
  try {
    if (readBack) {
      appended = blockdata::ByteArrayToFileKeptOpen(*AChain.File, APayload, AChain.RecordSize);
    } else {
      blockdata::ByteArrayToFile(*AChain.File, APayload, AChain.RecordSize);
    }
  } catch (const std::exception& e) {
    if (feed) feed->Abandon(batch);
    AError = e.what();
    return done(TChainAnswer::LocalFailure);
  } catch (...) {
    if (feed) feed->Abandon(batch);
    throw;
  }
  if (feed) {
    // Before the next poll leaves: a feed that falls behind holds the polls
    // back rather than letting the cache fall further behind the file.
    const auto skipped = [](uint64_t AId, const std::string& AWhy) {
      NetLog::Error("Balance cache skipped transaction " + std::to_string(AId) + ": " + AWhy);
    };
    try {
      if (readBack) {
        feed->PublishAppended(batch, fromId, n, std::move(appended), skipped);
      } else {
        feed->Publish(batch, fromId, std::move(APayload), skipped, std::move(ACacheRoomBack));
      }
    } catch (...) {
      // Out of memory: the batch must still close, or every reader would wait.
      feed->Abandon(batch);
      throw;
    }
  }
  return done(TChainAnswer::Applied);
}

uint64_t TSyncRole::Grant(const TClientConnection* AHolder) {
  MutexLock lock(FLock);
  if (!FOpen || FHolder != nullptr || AHolder == nullptr) return 0;
  FHolder = AHolder;
  FHolderNow.store(AHolder);
  FEpochNow.store(++FEpoch);
  return FEpoch;
}

uint64_t TSyncRole::OpenWith(const TClientConnection* AHolder) {
  MutexLock lock(FLock);
  FOpen = true;
  if (FHolder != nullptr || AHolder == nullptr) return 0;
  FHolder = AHolder;
  FHolderNow.store(AHolder);
  FEpochNow.store(++FEpoch);
  return FEpoch;
}

bool TSyncRole::Revoke(const TClientConnection* AHolder) {
  MutexLock lock(FLock);
  if (AHolder == nullptr || FHolder != AHolder) return false;
  FHolder = nullptr;
  FHolderNow.store(nullptr);
  return true;
}

uint64_t TSyncRole::EpochOf(const TClientConnection* AHolder) {
  MutexLock lock(FLock);
  return (AHolder != nullptr && FHolder == AHolder) ? FEpoch : 0;
}

}  // namespace kelto
