// Black-box runs of the node against a loopback archiver of the test's own:
// the real executable connects to it, synchronises its chains, sends it
// transfers, challenges peers on its own port, and stops on Ctrl-C at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"
#include "Web/HttpTestClient.h"

namespace kelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

size_t RecordSize(uint8_t code) { return code == 104 ? 336 : code == 106 ? 208 : 64; }

std::string Chain(uint8_t code, size_t count) {
  std::string s(count * RecordSize(code), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 37 + code + i / 336) & 0xFF);
  return s;
}

// Accepts one node and serves it from its own thread: accepts the link with
// 38, answers 38 with 39, each poll with up to 100 records as code 2, and a
// transfer (100) with byte 3 and the hash A0 A1 ... BF.
class MiniArchiver {
 public:
  explicit MiniArchiver(std::map<uint8_t, std::string> chains, bool answerTransfers = true)
      : FChains(std::move(chains)), FAnswerTransfers(answerTransfers) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 8) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~MiniArchiver() {
    FStop = true;
    FThread.join();
    close(FListen);
  }
  uint16_t Port() const { return FPort; }
  int Polls() const { return FPolls; }
  int Transfers() const { return FTransfers; }

 private:
  // False on close, error or stop.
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
  static void SendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void Serve() {
    int fd = -1;
    while (!FStop && fd < 0) {
      pollfd p{FListen, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    SendAll(fd, std::string(1, '\x26'));  // 38: the node's key is accepted
    for (;;) {
      uint8_t code;
      if (!ReadExact(fd, &code, 1)) break;
      if (code == 38) {
        SendAll(fd, std::string(1, '\x27'));
        continue;
      }
      uint8_t head[12];
      if (!ReadExact(fd, head, 12)) break;
      const uint32_t length = head[8] | head[9] << 8 | head[10] << 16 | static_cast<uint32_t>(head[11]) << 24;
      std::string payload(length, '\0');
      if (length && !ReadExact(fd, reinterpret_cast<uint8_t*>(payload.data()), length)) break;
      if (code == 100 && length == 336) {
        ++FTransfers;
        if (!FAnswerTransfers) continue;
        std::string answer(1, '\x03');
        for (int i = 0; i < 32; ++i) answer.push_back(static_cast<char>(0xA0 + i));
        std::string frame(1, '\x01');
        frame.append(reinterpret_cast<const char*>(head), 8);
        frame += std::string("\x21\0\0\0", 4) + answer;
        SendAll(fd, frame);
        continue;
      }
      if (code < 104 || code > 107) continue;
      ++FPolls;
      uint64_t from = 0;
      for (int i = 7; i >= 0; --i) from = from << 8 | static_cast<uint8_t>(payload.at(static_cast<size_t>(i)));
      const std::string& chain = FChains[code];
      const size_t size = RecordSize(code);
      std::string answer;
      if (from < chain.size() / size) answer = chain.substr(from * size, 100 * size);
      std::string frame(1, '\x02');
      frame.append(reinterpret_cast<const char*>(head), 8);
      const uint32_t n = static_cast<uint32_t>(answer.size());
      for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(n >> (8 * i)));
      SendAll(fd, frame + answer);
    }
    close(fd);
  }

  std::map<uint8_t, std::string> FChains;
  const bool FAnswerTransfers;
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FPolls{0};
  std::atomic<int> FTransfers{0};
  std::thread FThread;
};

std::string Settings(const std::string& nodes, int httpPort = -1) {
  return "[connections]\nlisten_to=127.0.0.1:0\nnodes=[" + nodes + "]\n\n[http]\nenabled=" +
         (httpPort >= 0 ? "True" : "False") + "\nport=" + std::to_string(httpPort >= 0 ? httpPort : 0) + "\n";
}

// Every node here runs in a network of its own, with the archiver's and the
// node's sockets on its loopback: any port is free there, whatever else runs
// on the machine, and the node reaches nothing else.
#define PRIVATE_NETWORK(network) \
  TPrivateNetwork network;       \
  NEED_PRIVATE_NETWORK(network.Available())

TEST(ArchiverRun, NodeSynchronisesFromItsArchiverAndStopsAtOnce) {
  const std::map<uint8_t, std::string> chains = {
      {104, Chain(104, 230)}, {105, Chain(105, 40)}, {106, Chain(106, 3)}, {107, Chain(107, 101)}};
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative program path" : "absolute program path");
    PRIVATE_NETWORK(network);
    TTempFolder tmp;
    const std::string home = tmp.Path() + "node";
    const std::string absolute = LinkNodeInto(home);
    const auto made = network.Run([&] { return std::make_unique<MiniArchiver>(chains); });
    MiniArchiver& archiver = *made;
    WriteWholeFile(home + "/settings.ini", Settings("127.0.0.1:" + std::to_string(archiver.Port())));
    NodeProcess node(relative ? "./kelto" : absolute, {}, home, "", &network);
    ASSERT_TRUE(node.WaitForLine("Lite node is running. Press Ctrl-C to stop.")) << node.Output() << node.Errors();
    ASSERT_TRUE(node.WaitForLine("Connected to 127.0.0.1:" + std::to_string(archiver.Port()))) << node.Output();
    const auto synced = [&] {
      return ReadWholeFile(home + "/txn.db") == chains.at(104) && ReadWholeFile(home + "/address.db") == chains.at(105) &&
             ReadWholeFile(home + "/validation.db") == chains.at(106) &&
             ReadWholeFile(home + "/reward.db") == chains.at(107);
    };
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!synced() && Clock::now() < deadline) node.WaitForLine("\x01", 20);
    EXPECT_TRUE(synced());
    const auto stopAt = Clock::now();
    node.Signal(SIGINT);
    EXPECT_EQ(node.Wait(), 0);
    EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(3));
    EXPECT_NE(node.Output().find("Terminating node..."), std::string::npos);
  }
}

// A well-formed transfer body from new keys the node makes.
std::string TransferBody(uint16_t http) {
  const THttpAnswer made = Exchange(http, "GET", "/keys/new");
  EXPECT_EQ(made.Status, 200) << made.Raw;
  const auto field = [&](const std::string& name) {
    const size_t at = made.Body.find("\"" + name + "\":\"") + name.size() + 4;
    return made.Body.substr(at, made.Body.find('"', at) - at);
  };
  return R"({"from":")" + field("address") +
         R"(","to":"0x00000000000000000000000000000000000000aa","amount":5,"private_key":")" +
         field("private_key") + R"(","public_key":")" + field("public_key") + R"("})";
}

TEST(ArchiverRun, TransferReachesTheArchiverAndAnswersItsHash) {
  PRIVATE_NETWORK(network);
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string program = LinkNodeInto(home);
  const auto made = network.Run([] { return std::make_unique<MiniArchiver>(std::map<uint8_t, std::string>{}); });
  MiniArchiver& archiver = *made;
  const uint16_t http = 8917;
  WriteWholeFile(home + "/settings.ini", Settings("127.0.0.1:" + std::to_string(archiver.Port()), http));
  NodeProcess node(program, {}, home, "", &network);
  ASSERT_TRUE(node.WaitForLine("Connected to 127.0.0.1:" + std::to_string(archiver.Port()))) << node.Output();
  const THttpAnswer sent =
      network.Run([&] { return Exchange(http, "POST", "/tokens/transfer", TransferBody(http)); });
  EXPECT_EQ(sent.Status, 200) << sent.Raw;
  EXPECT_EQ(sent.Body, R"({"hash":"A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"})");
  EXPECT_EQ(archiver.Transfers(), 1);
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
}

TEST(ArchiverRun, StopWakesATransferWaitingForItsArchiver) {
  PRIVATE_NETWORK(network);
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string program = LinkNodeInto(home);
  const auto made =
      network.Run([] { return std::make_unique<MiniArchiver>(std::map<uint8_t, std::string>{}, false); });
  MiniArchiver& archiver = *made;
  const uint16_t http = 8917;
  WriteWholeFile(home + "/settings.ini", Settings("127.0.0.1:" + std::to_string(archiver.Port()), http));
  NodeProcess node(program, {}, home, "", &network);
  ASSERT_TRUE(node.WaitForLine("Connected to 127.0.0.1:" + std::to_string(archiver.Port()))) << node.Output();
  const std::string body = network.Run([&] { return TransferBody(http); });
  THttpAnswer sent;
  std::thread client([&] {
    if (network.Join()) sent = Exchange(http, "POST", "/tokens/transfer", body);
  });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (archiver.Transfers() == 0 && Clock::now() < deadline) node.WaitForLine("\x01", 20);
  ASSERT_EQ(archiver.Transfers(), 1);
  const auto stopAt = Clock::now();
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(3));
  client.join();
  EXPECT_EQ(sent.Status, 500) << sent.Raw;
  EXPECT_EQ(sent.Body, R"({"error":"SERVER_DID_NOT_RESPOND","message":"server did not respond, try later"})");
}

TEST(ArchiverRun, NoArchiversRunsAsBeforeAndStopsAtOnce) {
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string program = LinkNodeInto(home);
  WriteWholeFile(home + "/settings.ini", Settings(""));
  NodeProcess node(program, {}, home);
  ASSERT_TRUE(node.WaitForLine("Lite node is running. Press Ctrl-C to stop.")) << node.Output() << node.Errors();
  const auto stopAt = Clock::now();
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(2));
  EXPECT_EQ(node.Output().find("not responding"), std::string::npos) << node.Output();
  EXPECT_EQ(node.Errors(), "");
}

TEST(ArchiverRun, PeersConnectingToTheNodeAreChallenged) {
  PRIVATE_NETWORK(network);
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string program = LinkNodeInto(home);
  const uint16_t port = 50000;
  WriteWholeFile(home + "/settings.ini", "[connections]\nlisten_to=127.0.0.1:" + std::to_string(port) +
                                             "\nnodes=[]\n\n[http]\nenabled=False\nport=0\n");
  NodeProcess node(program, {}, home, "", &network);
  ASSERT_TRUE(node.WaitForLine("Lite node is running. Press Ctrl-C to stop.")) << node.Output() << node.Errors();
  const int fd = network.Run([] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The first request a new peer gets is the probe: code 99, an empty payload.
  uint8_t frame[13];
  size_t have = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (have < sizeof frame && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, frame + have, sizeof frame - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  ASSERT_EQ(have, sizeof frame);
  EXPECT_EQ(frame[0], 99);
  EXPECT_EQ(frame[9] | frame[10] | frame[11] | frame[12], 0);
  const auto stopAt = Clock::now();
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(3));
}

TEST(ArchiverRun, UnreachableArchiverIsReportedAndTheNodeRunsOn) {
  PRIVATE_NETWORK(network);
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string program = LinkNodeInto(home);
  const uint16_t port = 50001;  // nothing listens on it in the node's network
  WriteWholeFile(home + "/settings.ini", Settings("127.0.0.1:" + std::to_string(port)));
  NodeProcess node(program, {}, home, "", &network);
  ASSERT_TRUE(node.WaitForLine("127.0.0.1:" + std::to_string(port) + " is not responding")) << node.Output();
  ASSERT_TRUE(node.WaitForLine("Lite node is running. Press Ctrl-C to stop.")) << node.Output();
  const auto stopAt = Clock::now();
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(3));
}

TEST(ArchiverRun, BadNodeEntryFailsTheStart) {
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string program = LinkNodeInto(home);
  WriteWholeFile(home + "/settings.ini", Settings("127.0.0.1:port"));
  NodeProcess node(program, {}, home);
  ASSERT_TRUE(node.WaitForLine("'port' is not a valid integer value")) << node.Output() << node.Errors();
  ASSERT_TRUE(node.WaitForLine("Press Enter to exit")) << node.Output();
  node.CloseStdin();
  EXPECT_EQ(node.Wait(), 1);
}

}  // namespace
}  // namespace kelto::testing
