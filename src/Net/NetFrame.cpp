/*
 * Lays out a whole frame in one buffer, reads the ID and length that follow a code byte, builds
 * error answers and error text, and hands out rising request IDs.
 */
#include "Net/NetFrame.h"

#include <atomic>
#include <chrono>

#include "Platform/ByteCodec.h"

namespace kelto {

TBytes EncodeFrame(uint8_t ACode, int64_t AID, const TBytes& APayload) {
  TBytes frame(FrameHeaderSize + APayload.size());
  frame[0] = ACode;
  // The ID starts at offset 1, right after the code byte; the length follows the 8 ID bytes at
  // offset 9.
  PutLE<int64_t>(&frame[1], AID);
  PutLE<uint32_t>(&frame[9], static_cast<uint32_t>(APayload.size()));
  std::copy(APayload.begin(), APayload.end(), frame.begin() + FrameHeaderSize);
  return frame;
}

TFrameHead DecodeFrameHead(const uint8_t* ABytes) {
  // ABytes already points past the code byte, so the ID sits at 0 and the length at 8.
  return {GetLE<int64_t>(ABytes), GetLE<uint32_t>(ABytes + 8)};
}

TBytes ErrorAnswerWith(std::string_view AMessage) {
  TBytes answer = TextToBytes(AMessage);
  answer.insert(answer.begin(), ErrorAnswer);
  return answer;
}

std::string URKErrorText(int32_t ACode) { return std::string(URKErrorPrefix) + " " + std::to_string(ACode); }

int64_t NewRequestId() {
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    // Within one millisecond, say prev 500 and now 500, the ID becomes 501; a failed exchange
    // reloads prev and tries again.
    const int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace kelto
