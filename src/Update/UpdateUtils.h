// Installing an update package, in two hand-overs of the same process:
//   1. the node (InstallPackage, on the update thread) prepares the new
//      executable and replaces itself with "<new> update <program> <package>";
//   2. the new executable in updater mode (UpdatePackage) puts the package's
//      content over the program file and replaces itself with
//      "<program> updated".
// A package is a ZIP archive when its name ends with ".zip" (any case),
// otherwise it is the executable itself.
//
// The node checks before its hand-over all that can be checked (the program
// folder writable, the archive's names, its size unpacked, every entry whole,
// and that the new program starts at all: UpdateProgramCheck.h), so that the
// hand-over never ends the node and the updater mode rarely fails; when it
// still does, it starts the old program again, unchanged. The program file is replaced by an atomic rename
// of a complete, checked file: it is never missing or half written, so any
// failure leaves the old program in place. Archives whose entry names could
// reach outside their folder, or that hold links, are refused as a whole
// before anything changes. Every process replacement passes argument vectors,
// the node's environment, an empty signal mask, SIGPIPE at its default, and
// no descriptor above 2.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelto {

// What an archive may unpack to, all entries together.
constexpr uint64_t kMaxUnpackedSize = uint64_t{512} << 20;

// Replaces the process with AArgs[0] run with AArgs and this process's
// environment. Returns false (errno kept) only when the replacement failed;
// the node then goes on unchanged.
bool Exec(const std::vector<std::string>& AArgs);

// What the node's side of the installation is told by its caller.
struct TInstallSteps {
  // How long the package's program has to answer its check (ProgramCannotRun).
  std::chrono::milliseconds ProgramCheckTime{10000};
  // Runs between blocks of the archive's checks and during the program's
  // check; may raise EUpdateStopped, which propagates.
  std::function<void()> CheckStop;
  // Runs right before the process is replaced; may raise EUpdateStopped.
  std::function<void()> BeforeHandOver;
};

// Why a package was not installed.
struct TNotInstalled {
  std::string Reason;
  // Its program was started and cannot run here: a package to leave alone,
  // like one handed over to.
  bool CannotRun = false;
};

// The node's side, on the update thread: checks the package, starts its
// program once to see that it runs, and hands the process over to it. Returns
// false when the package was not installed, with the reason in AWhy; a failure
// to read, check or extract the package is such a reason, not a raise.
bool InstallPackage(const std::string& APackage, const TInstallSteps& ASteps, TNotInstalled& AWhy);

// The updater mode's work; returns false only when the updated program could
// not be started (errno kept), and raises on every failure before that, with
// the old program file untouched.
bool UpdatePackage(const std::string& AProgram, const std::string& APackage);

}  // namespace kelto
