// Black-box runs of the node against archivers that are late or silent: one
// that comes up only after the node has started is connected to once it is
// there, and one that never answers a poll does not hold up a stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Console/LoopbackArchiver.h"

namespace kelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Accepts one node on `listenFd` and its link; answers pings, never a poll;
// counts the polls.
class SilentArchiver {
 public:
  explicit SilentArchiver(int listenFd)
      : FArchiver(listenFd, [this](const TArchiverRequest& r) {
          if (r.Code >= 104 && r.Code <= 107) ++FPolls;
          return std::string();
        }) {}
  int Polls() const { return FPolls; }

 private:
  std::atomic<int> FPolls{0};
  TLoopbackArchiver FArchiver;  // last: it serves from its own thread once made
};

TEST(ArchiverRecovery, ArchiverThatComesUpAfterTheNodeIsConnectedTo) {
  PRIVATE_NETWORK(network);
  const uint16_t port = 50002;  // nothing listens on it yet in the node's network
  const TNodeFolder folder(ArchiverSettings(port));
  NodeProcess node(folder.Program, {}, folder.Home, "", &network);
  ASSERT_TRUE(node.WaitForLine("127.0.0.1:" + std::to_string(port) + " is not responding")) << node.Output();
  ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output();
  // The next attempt comes 2 s after the first.
  SilentArchiver archiver(network.Run([&] { return TLoopbackArchiver::Listen(port); }));
  EXPECT_TRUE(node.WaitForLine("Connected to 127.0.0.1:" + std::to_string(port), 10000)) << node.Output();
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

TEST(ArchiverRecovery, StopEndsAtOnceWithPollsUnanswered) {
  PRIVATE_NETWORK(network);
  const uint16_t port = 50003;
  SilentArchiver archiver(network.Run([&] { return TLoopbackArchiver::Listen(port); }));
  const TNodeFolder folder(ArchiverSettings(port));
  NodeProcess node(folder.Program, {}, folder.Home, "", &network);
  ASSERT_TRUE(node.WaitForLine("Connected to 127.0.0.1:" + std::to_string(port))) << node.Output();
  const auto polled = Clock::now() + std::chrono::seconds(10);
  while (archiver.Polls() < 4 && Clock::now() < polled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(archiver.Polls(), 4);
  const auto stopAt = Clock::now();
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_LT(Clock::now() - stopAt, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace kelto::testing
