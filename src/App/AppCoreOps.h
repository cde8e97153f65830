// The checks that the core's user operations (TAppCore's DoTokenTransfer,
// GetTokenBalance and both DoValidation forms, in AppCoreOps.cpp) share. They
// need no core and keep no state, so any thread may call them at once.
#pragma once

#include <string>

#include "Platform/Text.h"

namespace kelto {

// An address text: exactly 42 characters, "0x" (lower-case x), then 40 of
// "ABCDEFabcdef0123456789".
bool CheckAddress(const std::string& AHexAddress);
// Whether an archiver's answer text reports an error: it begins with
// "URKError" (exact case).
bool IsURKError(const std::string& AText);
// Whether a signed text payload (text, then a 65-byte public key) carries a
// valid signature of its text; false for any payload that cannot be read.
bool CheckIncomingSign(const TBytes& ATransBytes);

}  // namespace kelto
