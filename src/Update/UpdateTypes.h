// The updater's failure helpers. Require raises ERequireException (a message
// and a code) when a condition does not hold; update::Stop always raises a
// plain Exception. Both carry exactly the message given. Objects the updater
// must free on every path are held by RAII owners instead of a release list.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "Platform/Exceptions.h"

namespace kelto {

class ERequireException : public Exception {
 public:
  ERequireException(std::string AMessage, int32_t ACode) : Exception(std::move(AMessage)), FCode(ACode) {}
  int32_t Code() const noexcept { return FCode; }

 private:
  int32_t FCode;
};

// Raises ERequireException(AMessage, ACode) unless ACondition holds.
void Require(bool ACondition, const std::string& AMessage, int32_t ACode = 0);

namespace update {

// Raises a plain Exception with AMessage.
[[noreturn]] void Stop(const std::string& AMessage);

}  // namespace update

// Raised when the updater is being stopped while a transfer runs: the loop
// ends quietly on it, with no end report.
class EUpdateStopped : public Exception {
 public:
  EUpdateStopped() : Exception("update stopped") {}
};

}  // namespace kelto
