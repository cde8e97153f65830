// TCommandHandler: answers the requests peers send to this node (sign, validate,
// record ranges). Stateless: every operation is class-level and safe to run on
// any number of threads at once. ProcessCommand never throws; a failure becomes
// the error answer, the byte 4 followed by the failure's message.
//
// It reaches the core only through GetAppCore() (codes 5 and 101; no core is a
// failure) and reads the chain files through the record types' path variables,
// so InitChainData must have run. Nothing here writes a file, the cache or the
// keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Net/NetFrame.h"
#include "Platform/Text.h"

namespace kelto {

class TConnection;

class TCommandHandler {
 public:
  // The most records one range answer carries.
  static constexpr int32_t MaxBlocksPerAnswer = 100;

  // The answer payload for one request; AConnection is the link it came in on
  // (may be null in tests; the answers do not depend on it). Codes: 5 signs
  // the payload, 101 validates a transaction, 104 to 107 serve record ranges;
  // every other code gets an empty answer.
  static TBytes ProcessCommand(const TResponseData& AIncomData, TConnection* AConnection) noexcept;

  // Up to MaxBlocksPerAnswer whole records of the chain file AFileName (records
  // of type T) from the start index in the first 8 bytes of AData (unsigned,
  // little-endian; later bytes ignored). Empty when the index is at or past the
  // end of the file. Fewer than 8 bytes, or an index of 2^31 or more inside the
  // file, raise ERangeError.
  template <typename T>
  static TBytes GetBlocks(const std::string& AFileName, const TBytes& AData);

  // The error answer: the marker byte ErrorAnswer (NetFrame.h), then the
  // message one byte per character.
  static TBytes ErrorAnswer(std::string_view AMessage);
};

}  // namespace kelto
