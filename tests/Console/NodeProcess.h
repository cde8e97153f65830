// Runs the real kelto executable in a temporary folder for black-box tests:
// its console output is read through a pipe, its standard input can be closed,
// and it is always killed and reaped when the test ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TempFolder.h"

namespace kelto::testing {

// A settings file that keeps the node off the network's usual ports.
std::string QuietSettings(bool httpEnabled = false, int httpPort = 0);

// Whether this machine lets a process enter a network namespace of its own
// (as root, or through a user namespace).
bool PrivateNetworkAvailable();

// A link named "kelto" in `dir` to the built executable, so that argument zero
// names `dir` as the program folder; returns the link's path.
std::string LinkNodeInto(const std::string& dir);

// A loopback TCP port that was free a moment ago.
uint16_t FreeLoopbackPort();

// The output without the update check's lines: the check runs on its own
// thread from the end of start-up, so its lines fall anywhere after it (a test
// build asks a closed loopback port and fails at once).
std::string WithoutUpdateCheck(const std::string& AOutput);

class NodeProcess {
 public:
  // Starts `program` (as argument zero too) with `args` in the folder `cwd`.
  // Standard input is a pipe, or the file `stdinPath` opened for reading.
  // With `privateNetwork` the node runs in a network namespace of its own, so
  // that it can bind its fixed default ports whatever else runs here and
  // reaches nothing beyond itself (see PrivateNetworkAvailable).
  NodeProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::string& stdinPath = "", bool privateNetwork = false);
  ~NodeProcess();

  // Reads output until a line equal to `line` appears; false on time-out or end.
  bool WaitForLine(const std::string& line, int timeoutMs = 20000);
  void Signal(int sig);
  // True once the process has ended (its status is then kept for Wait).
  bool Exited();
  // Waits until no signal sent to the process is still pending and its main
  // thread sleeps in a read of standard input; false on time-out or end.
  bool WaitUntilReadingInput(int timeoutMs = 20000);
  void CloseStdin();
  // Waits for the exit status; -1 when the process had to be killed.
  int Wait(int timeoutMs = 20000);
  // Everything read from standard output so far (after Wait: all of it).
  const std::string& Output() const { return FOut; }
  const std::string& Errors() const { return FErr; }
  int Pid() const { return FPid; }

 private:
  void Pump(int timeoutMs);

  int FPid = -1;
  int FIn = -1, FOutFd = -1, FErrFd = -1;
  std::string FOut, FErr;
  int FStatus = -2;
};

}  // namespace kelto::testing
