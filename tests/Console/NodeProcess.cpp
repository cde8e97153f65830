/*
 * Runs a program as a child for tests, reading its standard output and error through pipes while
 * its standard input is a pipe, a file or a pseudo-terminal, inside a private network namespace.
 * Pump polls both output pipes, appends what arrives to FOut and FErr, and closes each pipe at its
 * end; WaitForLine, Exited, WaitUntilReadingInput and Wait all drive it. FStatus stays -2 until
 * the child is reaped, then holds its status, or -1 when Wait had to kill it, and the destructor
 * kills and reaps only while it is still -2. Free helpers write settings, link the executable into
 * a folder and drop lines from captured output.
 */
#include "Console/NodeProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "PrivateNetwork.h"

namespace kelto::testing {

// Port 0 on loopback lets the system pick a free port; QuietSettings(true, 8080) ends in
// "enabled=True\nport=8080\n".
std::string QuietSettings(bool httpEnabled, int httpPort) {
  return "[connections]\nlisten_to=127.0.0.1:0\nnodes=[]\n\n[http]\nenabled=" +
         std::string(httpEnabled ? "True" : "False") + "\nport=" + std::to_string(httpPort) + "\n";
}

namespace {

// Shell-style codes: exit 3 gives 3, death by SIGKILL (9) gives 137.
int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Clamped at zero because a negative poll timeout would wait forever.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

TPrivateNetwork::TPrivateNetwork() {
  // A child makes the namespace; the descriptor opened on it keeps it alive
  // after the child is gone.
  int made[2], done[2];
  if (pipe2(made, O_CLOEXEC) != 0) return;
  if (pipe2(done, O_CLOEXEC) != 0) {
    close(made[0]);
    close(made[1]);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The child drops its copy of the write end, else its read on `done` could never see
    // end-of-file.
    close(done[1]);
    const char ok = EnterPrivateNetwork() ? 1 : 0;
    if (write(made[1], &ok, 1) != 1) _exit(1);
    char ignored;
    while (read(done[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(made[1]);
  close(done[0]);
  char ok = 0;
  // The descriptor is opened only on the child's success byte; a failed fork or a failed namespace
  // leaves FFd at -1, so Available() is false.
  if (pid > 0 && read(made[0], &ok, 1) == 1 && ok)
    FFd = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  close(made[0]);
  // Closing `done` ends the child's read, so it exits and the waitpid below returns.
  close(done[1]);
  if (pid > 0) waitpid(pid, nullptr, 0);
}

TPrivateNetwork::~TPrivateNetwork() {
  if (FFd >= 0) close(FFd);
}

// setns moves only the calling thread, which is why Run uses a thread of its own.
bool TPrivateNetwork::Join() const { return FFd >= 0 && setns(FFd, CLONE_NEWNET) == 0; }

TNodeFolder::TNodeFolder(const std::string& settings)
    : Home(Tmp.Path() + "node"), Program(LinkNodeInto(Home)) {
  WriteWholeFile(Home + "/settings.ini", settings);
}

std::string LinkNodeInto(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // A slash is added only when missing: "/t/x" and "/t/x/" both give "/t/x/kelto".
  const std::string link = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + "kelto";
  std::filesystem::create_symlink(KELTO_BINARY, link);
  return link;
}

namespace {
// AOutput's lines but those ADrop picks, each with its line end.
template <typename F>
std::string WithoutLines(const std::string& AOutput, F ADrop) {
  std::string kept;
  std::istringstream lines(AOutput);
  // getline drops each line end and the loop adds "\n" back, so "a\nb" comes out as "a\nb\n".
  for (std::string line; std::getline(lines, line);) {
    if (ADrop(line)) continue;
    kept += line + "\n";
  }
  return kept;
}
}  // namespace

std::string WithoutUpdateCheck(const std::string& AOutput) {
  return WithoutLines(AOutput, [](const std::string& line) {
    // rfind at position 0 is a prefix test.
    return line == "Download update info" || line.rfind("Exception: impossible to get updates: ", 0) == 0;
  });
}

std::string WithoutRunningLine(const std::string& AOutput) {
  return WithoutLines(AOutput, [](const std::string& line) { return line == kNodeRunning; });
}


NodeProcess::NodeProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                         const std::string& stdinPath, const TPrivateNetwork* network) {
  int in[2], out[2], err[2];
  const bool terminal = stdinPath == kTerminal;
  if (terminal) {
    // in[0] is the terminal the node reads, in[1] the side the test types on.
    if (openpty(&in[1], &in[0], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    // openpty sets no close-on-exec; dup2 onto 0 in the child clears it again for the terminal
    // side only.
    fcntl(in[0], F_SETFD, FD_CLOEXEC);
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(in, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  FPid = fork();
  if (FPid == 0) {
    if (terminal) {
      // A session of its own with the terminal as its controlling terminal,
      // the node's process group in the foreground: Ctrl-C typed there
      // reaches the node.
      if (setsid() < 0 || dup2(in[0], 0) < 0 || ioctl(0, TIOCSCTTY, 0) != 0) _exit(127);
    } else if (stdinPath.empty()) {
      // The read end of the pipe the test writes through FIn.
      dup2(in[0], 0);
    } else {
      const int fd = open(stdinPath.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(127);
    }
    // dup2 clears close-on-exec on 1 and 2, so only these copies of the pipes survive the exec.
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // Never in the test's own network: a node there would ask the build's
    // update address of whatever answers on this machine.
    if (network ? !(network->Available() && setns(network->Fd(), CLONE_NEWNET) == 0) : !EnterPrivateNetwork())
      _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (program.find('/') == std::string::npos)
      execvp(program.c_str(), argv.data());
    else
      execv(program.c_str(), argv.data());
    // Reached only when exec failed.
    _exit(127);
  }
  // Without these closes the parent would hold the write ends and never see end-of-file on the
  // outputs.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  FIn = in[1];
  FOutFd = out[0];
  FErrFd = err[0];
}

NodeProcess::~NodeProcess() {
  // -2 means the child was never reaped.
  if (FStatus == -2 && FPid > 0) {
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  for (int fd : {FIn, FOutFd, FErrFd})
    if (fd >= 0) close(fd);
}

void NodeProcess::Pump(int timeoutMs) {
  pollfd fds[2] = {{FOutFd, POLLIN, 0}, {FErrFd, POLLIN, 0}};
  // Descriptors already set to -1 are ignored by poll; a time-out or error returns without
  // reading.
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[4096];
  // A hang-up also sets revents; read then returns 0 and the pipe is closed.
  if (FOutFd >= 0 && fds[0].revents) {
    ssize_t n = read(FOutFd, buf, sizeof buf);
    if (n > 0) FOut.append(buf, n);
    else if (n == 0) { close(FOutFd); FOutFd = -1; }
  }
  if (FErrFd >= 0 && fds[1].revents) {
    ssize_t n = read(FErrFd, buf, sizeof buf);
    if (n > 0) FErr.append(buf, n);
    else if (n == 0) { close(FErrFd); FErrFd = -1; }
  }
}

bool NodeProcess::WaitForLine(const std::string& line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    std::istringstream lines(FOut);
    for (std::string l; std::getline(lines, l);)
      if (l == line && FOut.find(line + "\n") != std::string::npos) return true;
    // Once output has ended no further line can come.
    if (FOutFd < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    Pump(50);
  }
}

void NodeProcess::Signal(int sig) { kill(FPid, sig); }

bool NodeProcess::Exited() {
  if (FStatus != -2) return true;
  int status;
  // With WNOHANG a running child gives 0, so this returns false.
  if (waitpid(FPid, &status, WNOHANG) != FPid) return false;
  FStatus = StatusOf(status);
  while (FOutFd >= 0 || FErrFd >= 0) Pump(50);
  return true;
}

bool NodeProcess::WaitUntilReadingInput(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string proc = "/proc/" + std::to_string(FPid) + "/";
  while (!Exited()) {
    std::ifstream status(proc + "status");
    bool pending = false;
    // The masks are hex; a line counts as pending when any digit other than 0 follows its label,
    // so "SigPnd:\t0000000000000000" is not pending.
    for (std::string line; std::getline(status, line);)
      if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
          line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos)
        pending = true;
    // The main thread's current system call: read (0) of descriptor 0, or
    // poll (7) or ppoll (271). Where the system does not show it, the handled
    // signal has to do.
    std::string call;
    std::getline(std::ifstream(proc + "syscall"), call);
    const bool waits = call.empty() || call.rfind("0 0x0 ", 0) == 0 || call.rfind("7 ", 0) == 0 ||
                       call.rfind("271 ", 0) == 0;
    if (!pending && waits) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Pump(5);  // drains the output while it waits
  }
  return false;
}

void NodeProcess::Type(const std::string& text) {
  size_t sent = 0;
  while (FIn >= 0 && sent < text.size()) {
    const ssize_t n = write(FIn, text.data() + sent, text.size() - sent);
    // Interrupted writes are retried; any other failure, or zero bytes written, throws.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write to the node's standard input");
    sent += static_cast<size_t>(n);
  }
}

void NodeProcess::CloseStdin() {
  if (FIn >= 0) close(FIn);
  // -1 keeps Type and the destructor off the closed descriptor.
  FIn = -1;
}

int NodeProcess::Wait(int timeoutMs) {
  if (FStatus != -2) return FStatus;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The outputs end when the process does; then its end is waited for as such.
  while ((FOutFd >= 0 || FErrFd >= 0) && MillisLeft(deadline) > 0) Pump(MillisLeft(deadline));
  // A pidfd becomes readable when the process ends, so the poll waits for the end for at most the
  // time left; without one the check below runs at once.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, FPid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    poll(&ended, 1, MillisLeft(deadline));
    close(pidfd);
  }
  int status;
  if (waitpid(FPid, &status, WNOHANG) == FPid) {
    FStatus = StatusOf(status);
    return FStatus;
  }
  // Still running at the deadline: killed, reaped and reported as -1.
  kill(FPid, SIGKILL);
  waitpid(FPid, nullptr, 0);
  FStatus = -1;
  return FStatus;
}

}  // namespace kelto::testing
