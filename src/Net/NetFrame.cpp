#include "Net/NetFrame.h"

#include <atomic>
#include <chrono>

namespace kelto {

TBytes EncodeFrame(uint8_t ACode, int64_t AID, const uint8_t* APayload, size_t ASize) {
  TBytes frame(FrameHeaderSize + ASize);
  frame[0] = ACode;
  const uint64_t id = static_cast<uint64_t>(AID);
  for (int i = 0; i < 8; ++i) frame[1 + i] = static_cast<uint8_t>(id >> (8 * i));
  const uint32_t length = static_cast<uint32_t>(ASize);
  for (int i = 0; i < 4; ++i) frame[9 + i] = static_cast<uint8_t>(length >> (8 * i));
  if (ASize) std::copy(APayload, APayload + ASize, frame.begin() + FrameHeaderSize);
  return frame;
}

TBytes EncodeFrame(uint8_t ACode, int64_t AID, const TBytes& APayload) {
  return EncodeFrame(ACode, AID, APayload.data(), APayload.size());
}

TFrameHead DecodeFrameHead(const uint8_t* ABytes) {
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= static_cast<uint64_t>(ABytes[i]) << (8 * i);
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(ABytes[8 + i]) << (8 * i);
  return {static_cast<int64_t>(id), length};
}

int64_t NewRequestId() {
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace kelto
