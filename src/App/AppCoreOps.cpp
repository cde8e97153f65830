// The user operations: address checks, token transfers, fee quotes, balances
// and validations. They keep no state of their own and take no lock: the key
// texts do not change after start-up, and the balance cache and the key
// routines lock themselves.
#include "App/AppCoreOps.h"

#include <algorithm>
#include <limits>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"
#include "App/AppCore.h"
#include "Core/AppExceptions.h"
#include "Crypto/Crypto.h"
#include "Net/NetFrame.h"
#include "Platform/Exceptions.h"
#include "Platform/HexCodec.h"
#include "Platform/Text.h"

namespace kelto {

namespace {

constexpr size_t kPubKeySize = 65;

// The parts of a signed text payload: split at blanks, except blanks between
// "<" and ">"; empty parts are kept.
std::vector<std::string> SplitSignedText(const std::string& AText) {
  std::vector<std::string> parts;
  if (AText.empty()) return parts;
  std::string current;
  bool quoted = false;
  for (const char c : AText) {
    if (c == ' ' && !quoted) {
      parts.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (c == '<') quoted = true;
    else if (c == '>') quoted = false;
    current += c;
  }
  parts.push_back(std::move(current));
  return parts;
}

std::string StripAngles(const std::string& AText) {
  size_t first = 0;
  size_t last = AText.size();
  while (first < last && (AText[first] == '<' || AText[first] == '>')) ++first;
  while (last > first && (AText[last - 1] == '<' || AText[last - 1] == '>')) --last;
  return AText.substr(first, last - first);
}

// The signed text and its signature text of a payload; false when the payload
// has no public key or fewer than two parts.
bool ParseSignedPayload(const TBytes& ATransBytes, std::string& AText, std::string& ASignText, TBytes& APubKey) {
  if (ATransBytes.size() < kPubKeySize) return false;
  const size_t textSize = ATransBytes.size() - kPubKeySize;
  const auto parts = SplitSignedText(std::string(Trim(BytesToText(ATransBytes.data(), textSize))));
  if (parts.size() < 2) return false;
  AText = StripAngles(parts[0]);
  ASignText = parts[1];
  APubKey.assign(ATransBytes.begin() + static_cast<std::ptrdiff_t>(textSize), ATransBytes.end());
  return true;
}

}  // namespace

bool CheckAddress(const std::string& AHexAddress) {
  // Every accepted character is one byte, so 42 bytes of them are 42 characters.
  if (AHexAddress.size() != 42 || !StartsWith(AHexAddress, "0x")) return false;
  uint8_t address[20];
  return DecodeHexPairs(std::string_view(AHexAddress).substr(2), address, sizeof address) == sizeof address;
}

bool IsURKError(const std::string& AText) { return StartsWith(AText, URKErrorPrefix); }

bool CheckIncomingSign(const TBytes& ATransBytes) {
  try {
    std::string text, signText;
    TBytes pubKey;
    if (!ParseSignedPayload(ATransBytes, text, signText, pubKey)) return false;
    return ECDSACheckTextSign(text, signText, pubKey);
  } catch (const std::exception&) {
    return false;
  }
}

TTransferGate::TPlace::TPlace(TTransferGate& AGate) : FGate(AGate) {
  MutexLock lock(FGate.FLock);
  if (FGate.FWaiting >= FGate.FLimits.MaxWaiting) throw EServerBusyError("too many transfers waiting");
  ++FGate.FWaiting;
  FWait = FGate.FLimits.Wait;
}

TTransferGate::TPlace::~TPlace() {
  MutexLock lock(FGate.FLock);
  --FGate.FWaiting;
}

void TTransferGate::SetLimits(const TTransferLimits& ALimits) {
  MutexLock lock(FLock);
  FLimits = ALimits;
}

int32_t TAppCore::GetNewTokenFee(int64_t AAmount, int32_t ADecimals) {
  if (AAmount < 1000 || AAmount > 9999999999999999) throw EValidError("invalid amount value");
  if (ADecimals < 2 || ADecimals > 8) throw EValidError("invalid decimals value");
  if (static_cast<int64_t>(std::to_string(AAmount).size()) + ADecimals > 18)
    throw EValidError("invalid decimals value");
  return static_cast<int32_t>(std::min<int64_t>(AAmount / (ADecimals * 10) + 1, 10));
}

std::string TAppCore::DoTokenTransfer(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                                      const std::string& APrKey, const std::string& APubKey,
                                      const std::string& /*ASmartAddr*/) {
  if (!CheckAddress(AAddrFrom)) throw EValidError("invalid address \"from\"");
  if (!CheckAddress(AAddrTo)) throw EValidError("invalid address \"to\"");
  if (AAddrFrom == AAddrTo) throw ESameAddressesError("");
  if (Utf16Length(APrKey) != 64) throw EValidError("invalid private key");
  if (Utf16Length(APubKey) != 130) throw EValidError("invalid public key");

  const TAddressBlock sender = TAddressBlock::FromHex(AAddrFrom);
  const TAddressBlock receiver = TAddressBlock::FromHex(AAddrTo);
  const THashBlock privKey = THashBlock::FromHex(APrKey);
  const TMemBlock<TTxn> tx =
      CreateTx(sender, receiver, AAmount, CalculateFee(AAmount), txSend, 0, privKey, true);
  KELTO_ASSERT(tx.Data.SenderPubKey == TPublicKeyBlock::FromHex(APubKey));

  const TBytes answer = DoRequestToArchivator(SubmitTxn, tx.ToBytes());
  if (answer.empty()) throw ERangeError();
  if (answer[0] == ErrorAnswer) throw Exception(BytesToText(answer.data() + 1, answer.size() - 1));
  std::string result;
  if (answer[0] == TxnAccepted)
    result = BytesToHex(TBytes(answer.begin() + 1, answer.end()));
  else
    result = BytesToText(answer);

  if (IsURKError(result)) {
    const auto parts = Split(result, " ");
    if (parts.size() < 2) throw ERangeError();
    const int32_t code = StrToInt(parts[1]);
    switch (code) {
      case URKSignNotVerified:
        throw EInvalidSignError("");
      case URKValidatorDidNotAnswer:
        throw EValidatorDidNotAnswerError("");
      case URKNoAnswerInTime:
        // The node client's time-out: no archiver answered.
        throw ESocketError("");
      default:
        throw EUnknownError(std::to_string(code));
    }
  }
  return result;
}

uint64_t TAppCore::GetTokenBalance(const std::string& AAddress, uint8_t& AFloatSize) {
  // The number of decimals of the node's token amounts.
  AFloatSize = 8;
  if (!CheckAddress(AAddress)) throw EValidError("invalid address");
  return DataCache->GetTokenBalance(TAddressBlock::FromHex(AAddress), 0);
}

bool TAppCore::DoValidation(const TBytes& ATransBytes, std::string& ASign) {
  ASign.clear();
  if (!CheckIncomingSign(ATransBytes)) {
    ASign = URKErrorText(URKSignNotVerified);
    return false;
  }
  try {
    std::string text, signText;
    TBytes pubKey;
    ParseSignedPayload(ATransBytes, text, signText, pubKey);
    std::string sign;
    ECDSASignText(signText, HexToBytes(GetPrKey()), sign);
    ASign = sign + " " + LowerCase(GetPubKey());
  } catch (const EFileNotExistsError&) {
    ASign = URKErrorText(URKValidationNotMade);
  }
  return true;
}

bool TAppCore::DoValidation(const TMemBlock<TTxn>& ATxn, TMemBlock<TValidation>& ASign) {
  if (!ATxn.Data.isSigned()) return false;
  // The node's public key was checked against its private key when the keys
  // were loaded: no need to derive it again for every validation.
  ASign = ATxn.Data.GetValidation(THashBlock::FromHex(GetPrKey()), TPublicKeyBlock::FromHex(GetPubKey()));
  return true;
}

}  // namespace kelto
