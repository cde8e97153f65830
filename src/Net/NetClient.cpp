#include "Net/NetClient.h"

#include "Platform/Checked.h"
#include "Platform/Exceptions.h"
#include "Platform/Text.h"

namespace kelto {

TNodeEntry ParseNodeEntry(const std::string& AEntry) {
  const auto parts = Split(AEntry, ":");
  if (parts.size() < 2) throw ERangeError();
  const int32_t port = StrToInt(parts[1]);
  CheckRange<int32_t>(port, 0, 65535);
  return TNodeEntry{parts[0], static_cast<uint16_t>(port)};
}

}  // namespace kelto
