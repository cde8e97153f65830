// Whether a package's program can run at all, asked before the node hands its
// process over to it: a program that needs a library or an interpreter the
// machine lacks, or that ends at once, would end the process with nothing left
// to start the old program. The program is started in a child process as
// "<program> update --check", which a working node answers at once with the
// one line kProgramCheckAnswer and status 0 (TUpdateCore::RunAsUpdater).
//
// Called by the update thread. The child runs in a process group of its own,
// with standard input from /dev/null, no descriptor of the node and the
// signals at their defaults; it is always ended and reaped before the call
// returns.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kelto {

// The argument after "update" that asks only for the check, and the answer.
inline constexpr const char* kProgramCheckArgument = "--check";
inline constexpr const char* kProgramCheckAnswer = "Kelto updater ready";

// Empty when AProgram answered within ATimeLimit; otherwise why it cannot run:
// the system's text when it could not be started at all (for example "Exec
// format error"), else how it ended, with the last line it wrote. ACheckStop
// runs about every 100 ms meanwhile and may raise (EUpdateStopped): the child
// is then ended and the failure propagates.
std::string ProgramCannotRun(const std::string& AProgram, std::chrono::milliseconds ATimeLimit,
                             const std::function<void()>& ACheckStop);

}  // namespace kelto
