#include "Net/NetClientConnection.h"

#include <algorithm>

namespace kelto {

uint64_t ReconnectWaitMs(const TClientTimings& ATimings, uint32_t AFailedAttempts) {
  constexpr uint32_t kMaxExponent = 9;
  return static_cast<uint64_t>(ATimings.ReconnectBaseMs) << std::min(AFailedAttempts, kMaxExponent);
}

}  // namespace kelto
