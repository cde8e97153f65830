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
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchKit.h"
#include "BenchNode.h"
#include "Net/NetRuntime.h"
#include "Net/TestPeer.h"

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::bench;
  using testing::TTestKey;
  using testing::TTestPeer;
  const int peers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // One descriptor per peer here.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // The peers' keys are made first, outside the figures.
  const TTestKey warmKey("warm-up peer");
  std::vector<TTestKey> keys;
  keys.reserve(size_t(peers));
  for (int i = 0; i < peers; ++i) keys.emplace_back("peer " + std::to_string(i));
  const size_t batch = TNetTimeouts().ChallengingPerAddress;

  std::vector<double> perPeer;
  std::printf("%d accepted peers, the node's own process; load average %s\n", peers, LoadAverage().c_str());
  try {
    const std::string program = NodeProgram();
    for (int run = 1; run <= runs; ++run) {
      TNodeProcess node(program);
      std::vector<std::unique_ptr<TTestPeer>> accepted;
      AcceptPeers(node, {warmKey}, batch, accepted);
      const size_t threads0 = StatusField(node.Pid(), "Threads");
      const size_t rss0 = node.SettledRssKb();
      AcceptPeers(node, keys, batch, accepted);
      const size_t threads1 = StatusField(node.Pid(), "Threads");
      const size_t rss1 = node.SettledRssKb();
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
              Median(perPeer) / 1000.0, LoadAverage().c_str());
  return 0;
}
