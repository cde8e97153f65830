// TCommandHandler: answers the requests peers send to this node (sign, validate,
// record ranges). Stateless: every operation is class-level and safe to run on
// any number of threads at once. ProcessCommand never throws; a failure becomes
// the error answer, the byte 4 followed by the failure's message.
#pragma once

#include <cstdint>

#include "Platform/Text.h"

namespace kelto {

class TConnection;

// The head of a full frame.
struct TCommonRequestData {
  uint8_t Code = 0;
  int64_t ID = 0;
};

// One received full frame.
struct TResponseData {
  TCommonRequestData RequestData;
  TBytes Data;
};

class TCommandHandler {
 public:
  // The answer payload for one request; AConnection is the link it came in on
  // (may be null in tests; the answers do not depend on it).
  static TBytes ProcessCommand(const TResponseData& AIncomData, TConnection* AConnection) noexcept;
};

}  // namespace kelto
