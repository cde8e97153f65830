// The console front end and the program entry. TConsoleCore prints the
// banner and the node's messages, turns SIGINT and SIGTERM into the exit flag
// and runs the main thread's wait loop, which also carries out work that other
// threads hand to the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Core/AppIntf.h"
#include "Platform/ConsoleOutput.h"

namespace kelto {

// Set by SIGINT, SIGTERM and DoTerminate; never cleared.
extern std::atomic<bool> ExitFlag;
static_assert(std::atomic<bool>::is_always_lock_free);

void SignalHandler(int ASignal);

class TConsoleCore : public IUI {
 public:
  TConsoleCore();
  ~TConsoleCore() override;

  void Run() override;
  void DoMessage(const std::string& AMessage) override;
  void DoTerminate() override;
  void ShowVersionDidNotMatch() override;
  void ShowMainForm() {}
  // Prints the console's closing empty line, once: the destructor does it,
  // and the entry does it at the console's release so that the line comes
  // from the main thread even while another thread still holds the console.
  void Close() noexcept;

 private:
  uint64_t FTotalBlocksNumberToLoad = 0;
  std::atomic<bool> FClosed{false};
};

// The whole life of the process; returns only in tests of the parts it calls,
// otherwise ends the process with its exit status.
[[noreturn]] void ProgramMain(int argc, char** argv);

}  // namespace kelto
