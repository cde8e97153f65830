// The node program of the build folder ("kelto" beside the benchmark) run in
// a process of its own, so that what a benchmark measures of it is the node's
// own memory and threads, read from /proc/<pid>/status, with nothing of the
// peers' ends in it: the process in a temporary folder with its peer port on
// the loopback and its HTTP API off, accepted peers with keys of their own
// (the tests' loopback peer), and the fields of its status. Header only, for
// the programs that drive the node from outside; every call runs on the
// calling thread.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchKit.h"
#include "Net/TestPeer.h"

namespace kelto::bench {

inline void Need(bool AOk, const std::string& AWhat) {
  if (!AOk) throw std::runtime_error(AWhat);
}

// A field of /proc/APid/status: its number (kB for sizes), or 0.
inline size_t StatusField(pid_t APid, const std::string& AField) {
  std::ifstream status("/proc/" + std::to_string(APid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(AField + ":", 0) == 0) return std::stoul(line.substr(AField.size() + 1));
  return 0;
}

// A loopback port that was free a moment ago.
inline uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  Need(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0,
       "no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// The node program beside this program; throws when it is missing.
inline std::string NodeProgram() {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelto";
  Need(std::filesystem::exists(program), "missing program: " + program + " (the node of this build folder)");
  return program;
}

// The node program in a folder of its own, started on construction and
// stopped (SIGTERM, then waited for) with its folder removed on destruction.
class TNodeProcess {
 public:
  explicit TNodeProcess(const std::string& AProgram) : FPort(FreePort()) {
    using TClock = std::chrono::steady_clock;
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
    Need(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    FFolder = pattern + "/";
    std::filesystem::copy_file(AProgram, FFolder + "kelto");
    std::ofstream(FFolder + "settings.ini") << "[connections]\nlisten_to=127.0.0.1:" << FPort
                                            << "\nnodes=[]\n\n[http]\nenabled=False\nport=8917\n";
    FPid = ::fork();
    Need(FPid >= 0, "fork");
    if (FPid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open((FFolder + "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || ::chdir(FFolder.c_str()) != 0) std::_Exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const std::string program = FFolder + "kelto";
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    // Ready once its peer port takes a link.
    const auto giveUp = TClock::now() + std::chrono::seconds(30);
    for (;;) {
      const int fd = ConnectLoopback(FPort);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      Need(::waitpid(FPid, nullptr, WNOHANG) == 0, "the node ended at its start; see its console.txt");
      Need(TClock::now() < giveUp, "the node did not listen within 30 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TNodeProcess() {
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(FFolder, ec);
  }
  TNodeProcess(const TNodeProcess&) = delete;
  TNodeProcess& operator=(const TNodeProcess&) = delete;

  pid_t Pid() const { return FPid; }
  uint16_t Port() const { return FPort; }

  // Resets the node's peak memory (VmHWM) to its resident memory now, and
  // returns that, in kB.
  size_t ResetPeakKb() const {
    std::ofstream("/proc/" + std::to_string(FPid) + "/clear_refs") << "5";
    return StatusField(FPid, "VmRSS");
  }

  // The node's resident memory once two reads 100 ms apart agree (at most 5 s).
  size_t SettledRssKb() const {
    size_t last = StatusField(FPid, "VmRSS");
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const size_t now = StatusField(FPid, "VmRSS");
      if (now == last) break;
      last = now;
    }
    return last;
  }

 private:
  uint16_t FPort;
  std::string FFolder;
  pid_t FPid = -1;
};

// AKeys.size() peers of ANode, each accepted, in batches of ABatch at a time
// in their challenge.
inline void AcceptPeers(const TNodeProcess& ANode, const std::vector<testing::TTestKey>& AKeys, size_t ABatch,
                        std::vector<std::unique_ptr<testing::TTestPeer>>& APeers) {
  for (size_t first = 0; first < AKeys.size(); first += ABatch) {
    const size_t last = std::min(AKeys.size(), first + ABatch);
    std::vector<std::unique_ptr<testing::TTestPeer>> batch;
    for (size_t i = first; i < last; ++i) batch.push_back(testing::TTestPeer::Connect(ANode.Port()));
    for (size_t i = first; i < last; ++i) batch[i - first]->AnswerChallenge(AKeys[i]);
    for (auto& peer : batch) {
      Need(peer->ReadExact(1) == TBytes{38}, "a peer was not accepted");
      APeers.push_back(std::move(peer));
    }
  }
}

}  // namespace kelto::bench
