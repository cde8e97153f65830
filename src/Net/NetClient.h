// The node client: one link to every configured archiver.
#pragma once

#include <cstdint>
#include <string>

namespace kelto {

// One "host:port" entry of the node pool.
struct TNodeEntry {
  std::string Host;
  uint16_t Port = 0;
};

// Splits at ":" (parts after the second are ignored). Raises ERangeError for
// fewer than two parts or a port outside 0..65535, and EConvertError
// "'<port text>' is not a valid integer value" for a port that is not integer
// text.
TNodeEntry ParseNodeEntry(const std::string& AEntry);

}  // namespace kelto
