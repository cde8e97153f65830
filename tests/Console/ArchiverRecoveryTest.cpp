// Black-box runs of the node against archivers that are late or silent: one
// that comes up only after the node has started is connected to once it is
// there, and one that never answers a poll does not hold up a stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"

namespace kelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string Settings(uint16_t archiverPort) {
  return "[connections]\nlisten_to=127.0.0.1:0\nnodes=[127.0.0.1:" + std::to_string(archiverPort) +
         "]\n\n[http]\nenabled=False\nport=0\n";
}

// Listens on a fixed port of the network of the thread that makes it.
int ListenOn(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
    throw std::runtime_error("cannot listen on " + std::to_string(port));
  return fd;
}

// Accepts one node on `listenFd` from a thread of its own and accepts its
// link (38). Answers pings, never a poll; counts the polls.
class SilentArchiver {
 public:
  explicit SilentArchiver(int listenFd) : FListen(listenFd) {
    FThread = std::thread([this] { Serve(); });
  }
  ~SilentArchiver() {
    FStop = true;
    FThread.join();
    close(FListen);
  }
  int Polls() const { return FPolls; }

 private:
  bool ReadExact(int fd, uint8_t* buf, size_t n) {
    size_t have = 0;
    while (have < n) {
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, 100);
      if (FStop) return false;
      if (r <= 0) continue;
      const ssize_t got = recv(fd, buf + have, n - have, 0);
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
    return true;
  }
  void Serve() {
    int fd = -1;
    while (!FStop && fd < 0) {
      pollfd p{FListen, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    const uint8_t accept = 38, pong = 39;
    send(fd, &accept, 1, MSG_NOSIGNAL);
    for (;;) {
      uint8_t code;
      if (!ReadExact(fd, &code, 1)) break;
      if (code == 38) {
        send(fd, &pong, 1, MSG_NOSIGNAL);
        continue;
      }
      uint8_t head[12];
      if (!ReadExact(fd, head, 12)) break;
      const uint32_t length = head[8] | head[9] << 8 | head[10] << 16 | static_cast<uint32_t>(head[11]) << 24;
      std::string payload(length, '\0');
      if (length && !ReadExact(fd, reinterpret_cast<uint8_t*>(payload.data()), length)) break;
      if (code >= 104 && code <= 107) ++FPolls;
    }
    close(fd);
  }

  int FListen;
  std::atomic<bool> FStop{false};
  std::atomic<int> FPolls{0};
  std::thread FThread;
};

#define PRIVATE_NETWORK(network) \
  TPrivateNetwork network;       \
  NEED_PRIVATE_NETWORK(network.Available())

TEST(ArchiverRecovery, ArchiverThatComesUpAfterTheNodeIsConnectedTo) {
  PRIVATE_NETWORK(network);
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string program = LinkNodeInto(home);
  const uint16_t port = 50002;  // nothing listens on it yet in the node's network
  WriteWholeFile(home + "/settings.ini", Settings(port));
  NodeProcess node(program, {}, home, "", &network);
  ASSERT_TRUE(node.WaitForLine("127.0.0.1:" + std::to_string(port) + " is not responding")) << node.Output();
  ASSERT_TRUE(node.WaitForLine("Lite node is running. Press Ctrl-C to stop.")) << node.Output();
  // The next attempt comes 2 s after the first.
  SilentArchiver archiver(network.Run([&] { return ListenOn(port); }));
  EXPECT_TRUE(node.WaitForLine("Connected to 127.0.0.1:" + std::to_string(port), 10000)) << node.Output();
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

TEST(ArchiverRecovery, StopEndsAtOnceWithPollsUnanswered) {
  PRIVATE_NETWORK(network);
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string program = LinkNodeInto(home);
  const uint16_t port = 50003;
  SilentArchiver archiver(network.Run([&] { return ListenOn(port); }));
  WriteWholeFile(home + "/settings.ini", Settings(port));
  NodeProcess node(program, {}, home, "", &network);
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
