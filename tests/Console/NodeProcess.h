// Runs the real kelto executable in a temporary folder for black-box tests:
// its console output is read through a pipe, its standard input can be closed,
// and it is always killed and reaped when the test ends.
#pragma once

#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempFolder.h"

namespace kelto::testing {

// A settings file that keeps the node off the network's usual ports.
std::string QuietSettings(bool httpEnabled = false, int httpPort = 0);

// A network of the test's own: a network namespace with only its loopback,
// up. Any fixed port is free in it whatever else runs on the machine, and
// nothing in it reaches beyond it. Nodes started in it and the test's own
// sockets made by threads that joined it meet on its loopback. Making one
// needs root; Available() tells whether it worked. It lives as long as the
// object.
class TPrivateNetwork {
 public:
  TPrivateNetwork();
  ~TPrivateNetwork();
  TPrivateNetwork(const TPrivateNetwork&) = delete;
  TPrivateNetwork& operator=(const TPrivateNetwork&) = delete;

  bool Available() const { return FFd >= 0; }
  // Moves the calling thread into the network; the sockets it makes from then
  // on live there (and keep living there, whichever thread uses them).
  bool Join() const;
  // Runs `work` on a thread of its own inside the network and returns what it
  // returns; raises when that thread cannot join.
  template <typename F>
  auto Run(F work) const -> decltype(work()) {
    return std::async(std::launch::async, [this, &work] {
             if (!Join()) throw std::runtime_error("cannot join the private network");
             return work();
           })
        .get();
  }
  // The namespace's descriptor (close-on-exec).
  int Fd() const { return FFd; }

 private:
  int FFd = -1;
};

// A link named "kelto" in `dir` to the built executable, so that argument zero
// names `dir` as the program folder; returns the link's path.
std::string LinkNodeInto(const std::string& dir);

// The line a node prints once it runs.
inline constexpr char kNodeRunning[] = "Lite node is running. Press Ctrl-C to stop.";

// A node's folder, "node" in a fresh temporary folder, with the executable
// linked in (LinkNodeInto) and `settings` as its "settings.ini"; removed with
// everything in it when the object goes.
struct TNodeFolder {
  explicit TNodeFolder(const std::string& settings);

  TTempFolder Tmp;
  const std::string Home;  // without a trailing "/"
  const std::string Program;
};

// The output without the update check's lines: the check runs on its own
// thread from the end of start-up, so its lines fall anywhere after it (a test
// build asks a closed loopback port and fails at once).
std::string WithoutUpdateCheck(const std::string& AOutput);

// The output without the line the main thread prints once the node runs
// (kNodeRunning): the update check's lines, which come from its own thread,
// may fall on either side of it.
std::string WithoutRunningLine(const std::string& AOutput);

// As `stdinPath`: standard input is a new pseudo-terminal, which is the
// node's controlling terminal, as a console's is for a program started there.
inline constexpr char kTerminal[] = "/dev/ptmx";

class NodeProcess {
 public:
  // Starts `program` (as argument zero too) with `args` in the folder `cwd`;
  // a `program` without a slash is found along PATH, as a shell finds it.
  // Standard input is a pipe, the file `stdinPath` opened for reading, or a
  // pseudo-terminal (kTerminal). With a `network` the node runs inside it,
  // else in a network of its own with only its loopback; it ends at once with
  // status 126 when it cannot be given one (that needs root).
  NodeProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::string& stdinPath = "", const TPrivateNetwork* network = nullptr);
  ~NodeProcess();

  // Reads output until a line equal to `line` appears; false on time-out or end.
  bool WaitForLine(const std::string& line, int timeoutMs = 20000);
  void Signal(int sig);
  // True once the process has ended (its status is then kept for Wait).
  bool Exited();
  // Waits until no signal sent to the process is still pending and its main
  // thread waits for standard input (in a read of it, or a poll); false on
  // time-out or end.
  bool WaitUntilReadingInput(int timeoutMs = 20000);
  // Sends `text` to standard input, as typed when it is a terminal.
  void Type(const std::string& text);
  // Closes the test's end of standard input: the end of input for a pipe,
  // a hang-up for a terminal.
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
