// What an accepted peer costs the node, measured in the node's own process:
// the node program of this build folder ("kelto" beside this program) runs
// in a temporary folder of its own with its peer port on the loopback and
// its HTTP API off, and this program connects peers to it, each with a key of
// its own, answers the node's challenge and waits for its acceptance. The
// node's resident memory (VmRSS) and threads are read from /proc/<pid>/status
// with one peer accepted (which warms the allocator and asio's services) and
// again with APeers more; the difference over APeers is the memory per
// peer. Peers connect in batches that stay under the node's cap on peers of
// one address in their challenge. Each run starts a fresh node; the median
// of the runs is printed at the end.
//   bench_peers [peers] [runs]   (default 1000 peers, 3 runs)
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchKit.h"
#include "Net/NetRuntime.h"
#include "Net/TestPeer.h"

namespace kelto {
namespace {

using TClock = std::chrono::steady_clock;
using testing::TTestKey;
using testing::TTestPeer;

void Need(bool AOk, const std::string& AWhat) {
  if (!AOk) throw std::runtime_error(AWhat);
}

// A field of /proc/APid/status: its number (kB for sizes), or 0.
size_t StatusField(pid_t APid, const std::string& AField) {
  std::ifstream status("/proc/" + std::to_string(APid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(AField + ":", 0) == 0) return std::stoul(line.substr(AField.size() + 1));
  return 0;
}

// A loopback port that was free a moment ago.
uint16_t FreePort() {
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

// The node program in a folder of its own, started on construction and
// stopped (SIGTERM, then waited for) with its folder removed on destruction.
class TNodeProcess {
 public:
  explicit TNodeProcess(const std::string& AProgram) : FPort(FreePort()) {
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
      const int fd = bench::ConnectLoopback(FPort);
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

 private:
  uint16_t FPort;
  std::string FFolder;
  pid_t FPid = -1;
};

// AKeys.size() peers of ANode, each accepted, in batches of ABatch at a time
// in their challenge.
void AcceptPeers(const TNodeProcess& ANode, const std::vector<TTestKey>& AKeys, size_t ABatch,
                 std::vector<std::unique_ptr<TTestPeer>>& APeers) {
  for (size_t first = 0; first < AKeys.size(); first += ABatch) {
    const size_t last = std::min(AKeys.size(), first + ABatch);
    std::vector<std::unique_ptr<TTestPeer>> batch;
    for (size_t i = first; i < last; ++i) batch.push_back(TTestPeer::Connect(ANode.Port()));
    for (size_t i = first; i < last; ++i) batch[i - first]->AnswerChallenge(AKeys[i]);
    for (auto& peer : batch) {
      Need(peer->ReadExact(1) == TBytes{38}, "a peer was not accepted");
      APeers.push_back(std::move(peer));
    }
  }
}

// The node's resident memory once two reads 100 ms apart agree (at most 5 s).
size_t SettledRssKb(pid_t APid) {
  size_t last = StatusField(APid, "VmRSS");
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = StatusField(APid, "VmRSS");
    if (now == last) break;
    last = now;
  }
  return last;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const int peers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // One descriptor per peer here.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelto";
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "missing program: %s (the node of this build folder)\n", program.c_str());
    return 1;
  }
  // The peers' keys are made first, outside the figures.
  const TTestKey warmKey("warm-up peer");
  std::vector<TTestKey> keys;
  keys.reserve(size_t(peers));
  for (int i = 0; i < peers; ++i) keys.emplace_back("peer " + std::to_string(i));
  const size_t batch = TNetTimeouts().ChallengingPerAddress;

  std::vector<double> perPeer;
  std::printf("%d accepted peers, the node's own process; load average %s\n", peers, bench::LoadAverage().c_str());
  try {
    for (int run = 1; run <= runs; ++run) {
      TNodeProcess node(program);
      std::vector<std::unique_ptr<TTestPeer>> accepted;
      AcceptPeers(node, {warmKey}, batch, accepted);
      const size_t threads0 = StatusField(node.Pid(), "Threads");
      const size_t rss0 = SettledRssKb(node.Pid());
      AcceptPeers(node, keys, batch, accepted);
      const size_t threads1 = StatusField(node.Pid(), "Threads");
      const size_t rss1 = SettledRssKb(node.Pid());
      const double bytes = rss1 > rss0 ? double(rss1 - rss0) * 1024.0 / peers : 0.0;
      perPeer.push_back(bytes);
      std::printf("run %d: threads %zu with one peer, %zu with %d more; resident %zu kB -> %zu kB, %.2f KB a peer\n",
                  run, threads0, threads1, peers, rss0, rss1, bytes / 1000.0);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_peers: %s\n", e.what());
    return 1;
  }
  std::printf("median: %.2f KB of the node's resident memory a peer (budget 64 KiB); load average %s\n",
              bench::Median(perPeer) / 1000.0, bench::LoadAverage().c_str());
  return 0;
}
