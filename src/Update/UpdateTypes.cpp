/*
 * Raises the updater's failures: Require throws ERequireException with its message unchanged, and
 * PackageFileFailure words a failed TAtomicFile step as an EInOutError ending in the system's
 * text.
 */
#include "Update/UpdateTypes.h"

#include "Platform/FileIO.h"

namespace kelto {

namespace {

[[noreturn]] void RaiseFileFailure(const std::string& AWhat, int AErr) {
  throw EInOutError(AWhat + ": " + ErrnoText(AErr));
}

}  // namespace

void Require(bool ACondition, const std::string& AMessage) {
  if (!ACondition) throw ERequireException(AMessage);
}

void PackageFileFailure(TAtomicStep AStep, int AErr, const std::string& APath, const std::string& ATempPath) {
  switch (AStep) {
    case TAtomicStep::Create:
      RaiseFileFailure("Cannot create a file in \"" + FolderOf(APath) + "\"", AErr);
    case TAtomicStep::Write:
      RaiseFileFailure("Cannot write \"" + ATempPath + "\"", AErr);
    // Replace, or any other step value, ends in the wording about the final path.
    case TAtomicStep::Replace:
      break;
  }
  RaiseFileFailure("Cannot replace \"" + APath + "\"", AErr);
}

}  // namespace kelto
