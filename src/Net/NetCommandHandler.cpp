#include "Net/NetCommandHandler.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <exception>
#include <memory>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainReward.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"
#include "Core/AppIntf.h"
#include "Crypto/Crypto.h"
#include "Net/NetFrame.h"
#include "Platform/ByteCodec.h"
#include "Platform/Exceptions.h"

namespace kelto {

namespace {

// What a peer is told when something that is not an exception object was thrown.
constexpr std::string_view kUnknownFailure = "Unknown exception";

std::shared_ptr<IAppCore> Core() {
  auto core = GetAppCore();
  KELTO_ASSERT(core);
  return core;
}

// The signed part of a transaction whose sender key is the node's own: signing
// it would hand any peer a valid transfer out of the node's account. The key is
// compared by its point (bytes 1..64), so a hybrid encoding of the same key,
// which verifiers accept as that key, is refused too.
bool IsOwnTransferToSign(const TBytes& AData, const TBytes& APubKey) {
  constexpr size_t keyOffset = offsetof(TTxn, SenderPubKey);
  constexpr size_t keySize = TPublicKeyBlock::Size;
  if (AData.size() != TTxn::SignedSize || APubKey.size() != keySize) return false;
  return std::equal(APubKey.begin() + 1, APubKey.end(), AData.begin() + keyOffset + 1);
}

TBytes ChallengeAnswer(const TBytes& AData) {
  const auto core = Core();
  TBytes answer = HexToBytes(core->GetPubKey());
  KELTO_ASSERT(!IsOwnTransferToSign(AData, answer));
  const TBytes sign = ECDSASignBytes(AData, HexToBytes(core->GetPrKey()));
  answer.insert(answer.end(), sign.begin(), sign.end());
  return answer;
}

TBytes ValidationAnswer(const TBytes& AData) {
  const auto txn = TMemBlock<TTxn>::FromBytes(AData);
  TMemBlock<TValidation> validation;
  KELTO_ASSERT(Core()->DoValidation(txn, validation));
  return validation.ToBytes();
}

TBytes Answer(const TResponseData& AIncomData) {
  const TBytes& data = AIncomData.Data;
  switch (AIncomData.RequestData.Code) {
    case SignChallenge:
      return ChallengeAnswer(data);
    case ValidateTxn:
      return ValidationAnswer(data);
    case GetTxnBlocks:
      return TCommandHandler::GetBlocks<TTxn>(TTxn::Filename, data);
    case GetAccountBlocks:
      return TCommandHandler::GetBlocks<TAccount>(TAccount::Filename, data);
    case GetValidationBlocks:
      return TCommandHandler::GetBlocks<TValidation>(TValidation::FileName, data);
    case GetRewardBlocks:
      return TCommandHandler::GetBlocks<TReward>(TReward::FileName, data);
    default:
      return TBytes();
  }
}

}  // namespace

TBytes TCommandHandler::ErrorAnswer(std::string_view AMessage) { return ErrorAnswerWith(AMessage); }

template <typename T>
TBytes TCommandHandler::GetBlocks(const std::string& AFileName, const TBytes& AData) {
  if (AData.size() < 8) throw ERangeError();
  const uint64_t start = GetLE<uint64_t>(AData.data());
  // The count comes first: an index past the end is an empty answer, however large.
  if (start >= TMemBlock<T>::RecordsCount(AFileName)) return TBytes();
  if (start > static_cast<uint64_t>(INT32_MAX)) throw ERangeError();
  return TMemBlock<T>::ByteArrayFromFile(AFileName, static_cast<int32_t>(start), MaxBlocksPerAnswer);
}

template TBytes TCommandHandler::GetBlocks<TTxn>(const std::string&, const TBytes&);
template TBytes TCommandHandler::GetBlocks<TAccount>(const std::string&, const TBytes&);
template TBytes TCommandHandler::GetBlocks<TValidation>(const std::string&, const TBytes&);
template TBytes TCommandHandler::GetBlocks<TReward>(const std::string&, const TBytes&);

TBytes TCommandHandler::ProcessCommand(const TResponseData& AIncomData, TConnection*) noexcept {
  try {
    try {
      return Answer(AIncomData);
    } catch (const Exception& e) {
      return ErrorAnswer(e.Message());
    } catch (const std::exception& e) {
      return ErrorAnswer(e.what());
    } catch (...) {
      return ErrorAnswer(kUnknownFailure);
    }
  } catch (...) {
    // Not even the message fits in memory: the bare marker still says "failed".
    try {
      return TBytes{kelto::ErrorAnswer};
    } catch (...) {
      return TBytes();
    }
  }
}

}  // namespace kelto
