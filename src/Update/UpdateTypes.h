// The updater's failure helpers. Require raises ERequireException with exactly
// the message given when a condition does not hold; a package the updater will
// not take raises EPackageRefused; a transfer cut short by the updater's own
// stop raises EUpdateStopped; PackageFileFailure words the failures of the
// files it writes. Objects the updater must free on every path are held by
// RAII owners instead of a release list.
#pragma once

#include <string>

#include "Platform/AtomicFile.h"
#include "Platform/Exceptions.h"

namespace kelto {

// A manifest that lacks what the updater needs.
class ERequireException : public Exception {
 public:
  using Exception::Exception;
};

// Raises ERequireException(AMessage) unless ACondition holds.
void Require(bool ACondition, const std::string& AMessage);

// A package the updater will not take: its address, its size or its
// content. The check reports "Package not installed: <message>" and looks
// again a day later.
class EPackageRefused : public Exception {
 public:
  using Exception::Exception;
};

// Raised when the updater is being stopped while a transfer runs: the loop
// ends quietly on it, with no end report.
class EUpdateStopped : public Exception {
 public:
  EUpdateStopped() : Exception("update stopped") {}
};

// The wording of the updater's file failures (TAtomicFile), all EInOutError:
// "Cannot create a file in "<folder>"", "Cannot write "<temporary file>"" and
// "Cannot replace "<path>"", each with ": " and the system's text.
[[noreturn]] void PackageFileFailure(TAtomicStep AStep, int AErr, const std::string& APath,
                                     const std::string& ATempPath);

}  // namespace kelto
