// The node raises its soft descriptor limit to the hard one at start, so that
// a thousand peers leave room for its chain files, its log and its API; and
// under a low limit, one address cannot take every peer slot it leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Console/LoopbackArchiver.h"
#include "Console/NodeProcess.h"
#include "Net/NetFrame.h"
#include "Net/TestPeer.h"

namespace kelto::testing {
namespace {

// "Max open files" of a process's limits: soft and hard, as written there.
std::pair<std::string, std::string> OpenFilesLimits(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(DescriptorLimit, TheNodeRaisesItsSoftLimitToTheHardOne) {
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower under";
  // The node inherits a low soft limit, as from a usual shell.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string program = LinkNodeInto(home);
  WriteWholeFile(home + "/settings.ini", QuietSettings());
  NodeProcess node(program, {}, home);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(node.WaitForLine("Lite node is running. Press Ctrl-C to stop.")) << node.Output() << node.Errors();
  const auto [soft, hard] = OpenFilesLimits(node.Pid());
  EXPECT_NE(soft, "256");
  EXPECT_EQ(soft, hard);
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
}

TEST(DescriptorLimit, OneAddressCannotTakeEveryPeerSlot) {
  constexpr char kPrlimit[] = "/usr/bin/prlimit";
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no prlimit to start the node under a limit";
  PRIVATE_NETWORK(network);
  // A limit of 200 less the node's reserve of 128 leaves 72 peer slots.
  constexpr size_t kSlots = 72;
  constexpr uint16_t kPort = 50000;
  const TNodeFolder folder("[connections]\nlisten_to=127.0.0.1:" + std::to_string(kPort) +
                           "\nnodes=[]\n\n[http]\nenabled=False\nport=0\n");
  NodeProcess node(kPrlimit, {"--nofile=200:200", folder.Program}, folder.Home, "", &network);
  ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output() << node.Errors();
  std::vector<std::unique_ptr<TTestPeer>> silent;
  network.Run([&] {
    // Peers of one address take every slot, then say nothing more.
    for (size_t i = 0; i < kSlots; ++i) {
      silent.push_back(TTestPeer::Connect(kPort));
      silent.back()->AnswerChallenge(TTestKey("silent " + std::to_string(i)));
      ASSERT_EQ(silent.back()->ReadExact(1), TBytes{Ping}) << i;
    }
    // A peer of another address is still let in, in place of the link idle
    // longest.
    auto genuine = TTestPeer::Connect(kPort, "127.0.0.2");
    genuine->AnswerChallenge(TTestKey("genuine"));
    EXPECT_EQ(genuine->ReadExact(1), TBytes{Ping});
    EXPECT_TRUE(silent.front()->WaitClosed());
    genuine->SendByte(Ping);
    EXPECT_EQ(genuine->ReadExact(1), TBytes{Pong});
  });
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0) << node.Output() << node.Errors();
}

}  // namespace
}  // namespace kelto::testing
