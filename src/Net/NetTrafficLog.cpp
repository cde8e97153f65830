#include "Net/NetTrafficLog.h"

#include "Core/AppLogs.h"

namespace kelto::NetLog {

namespace {

// Writes "<head><payload, one byte per character>".
void Traffic(const std::string& AHead, const uint8_t* APayload, size_t ASize, TLogType AType) {
  try {
    // The log keeps the first and last 300 characters of a long line; a huge
    // payload is trimmed to a part that shortens to the very same line.
    constexpr size_t kKeep = 1000;
    std::string text = AHead;
    if (ASize > 2 * kKeep) {
      text += BytesToText(APayload, kKeep);
      text += BytesToText(APayload + ASize - kKeep, kKeep);
    } else {
      text += BytesToText(APayload, ASize);
    }
    DoLog(text, AType);
  } catch (...) {
  }
}

std::string Peer(const std::string& AAddress) { return "<" + AAddress + ">"; }

}  // namespace

void RequestSent(const std::string& AAddress, uint8_t ACode, int64_t AID, const uint8_t* APayload, size_t ASize) {
  Traffic(Peer(AAddress) + "[my][" + std::to_string(ACode) + " ID " + std::to_string(AID) + "]: ", APayload, ASize,
          ltOutgo);
}

void AnswerReceived(const std::string& AAddress, int64_t AID, const TBytes& APayload) {
  Traffic(Peer(AAddress) + "[my][ID " + std::to_string(AID) + "]: ", APayload.data(), APayload.size(), ltIncom);
}

void RequestReceived(const std::string& AAddress, uint8_t ACode, int64_t AID, const TBytes& APayload) {
  Traffic(Peer(AAddress) + "[" + std::to_string(ACode) + " ID:" + std::to_string(AID) + "]: ", APayload.data(),
          APayload.size(), ltIncom);
}

void AnswerSent(const std::string& AAddress, int64_t AID, const uint8_t* APayload, size_t ASize) {
  Traffic(Peer(AAddress) + "[ID " + std::to_string(AID) + "]: ", APayload, ASize, ltOutgo);
}

void Error(const std::string& AText) noexcept {
  try {
    DoLog(AText, ltError);
  } catch (...) {
  }
}

}  // namespace kelto::NetLog
