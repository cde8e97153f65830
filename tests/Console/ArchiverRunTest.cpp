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

#include "Console/LoopbackArchiver.h"
#include "Web/HttpTestClient.h"

namespace kelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Width of one record per chain code: 336 bytes for 104, 208 for 106, and 64 for every other code
// (105, 107). Chain() builds with it and Answer() slices with it, so the test's files and the
// archiver's answers split into records the same way.
size_t RecordSize(uint8_t code) { return code == 104 ? 336 : code == 106 ? 208 : 64; }

// Fills `count` records with bytes that depend on position and code, so chains differ from each
// other and a misplaced record changes the file. For example, code 104 gives byte 0 the value 104
// and byte 1 the value 141; the i / 336 term shifts each later block of 336 bytes by one more.
std::string Chain(uint8_t code, size_t count) {
  std::string s(count * RecordSize(code), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 37 + code + i / 336) & 0xFF);
  return s;
}

// Serves the node `chains`: each poll with up to 100 records as code 2, and a
// transfer (100) with byte 3 and the hash A0 A1 ... BF, unless told to leave
// transfers unanswered.
class MiniArchiver {
 public:
  // The handler captures `this`, which is safe only because FArchiver is declared after the fields
  // Answer() reads, so they exist before its thread can call it.
  explicit MiniArchiver(std::map<uint8_t, std::string> chains, bool answerTransfers = true)
      : FChains(std::move(chains)),
        FAnswerTransfers(answerTransfers),
        FArchiver([this](const TArchiverRequest& r) { return Answer(r); }) {}
  uint16_t Port() const { return FArchiver.Port(); }
  int Polls() const { return FPolls; }
  int Transfers() const { return FTransfers; }

 private:
  // Returning an empty string sends nothing back. A transfer is counted before the answer choice,
  // so Transfers() also counts the ones left unanswered.
  std::string Answer(const TArchiverRequest& r) {
    if (r.Code == 100 && r.Payload.size() == 336) {
      ++FTransfers;
      if (!FAnswerTransfers) return "";
      std::string answer(1, '\x03');
      for (int i = 0; i < 32; ++i) answer.push_back(static_cast<char>(0xA0 + i));
      return TLoopbackArchiver::Frame('\x01', r.Id, answer);
    }
    if (r.Code < 104 || r.Code > 107) return "";
    ++FPolls;
    uint64_t from = 0;
    // The first 8 payload bytes are the starting record index, least significant byte first; bytes
    // 64 00 00 00 00 00 00 00 give from = 100. at() throws on a payload shorter than 8 bytes.
    for (int i = 7; i >= 0; --i) from = from << 8 | static_cast<uint8_t>(r.Payload.at(static_cast<size_t>(i)));
    // operator[] adds an empty chain for a code not given. With the empty maps of the transfer
    // tests, every poll is therefore answered with no records.
    const std::string& chain = FChains[r.Code];
    const size_t size = RecordSize(r.Code);
    std::string answer;
    // With 230 records of code 104, polls from 0, 100 and 200 get 100, 100 and 30 records (substr
    // clips at the end), and a poll from 230 gets an empty answer.
    if (from < chain.size() / size) answer = chain.substr(from * size, 100 * size);
    return TLoopbackArchiver::Frame('\x02', r.Id, answer);
  }

  std::map<uint8_t, std::string> FChains;  // the archiver's thread only
  const bool FAnswerTransfers;
  std::atomic<int> FPolls{0};
  std::atomic<int> FTransfers{0};
  TLoopbackArchiver FArchiver;  // last: it serves from its own thread once made
};

// Record counts of 230 and 101 need several polls of 100 to fill, while 40 and 3 fit in one. The
// whole run repeats with the program given by an absolute path and by "./kelto".
TEST(ArchiverRun, NodeSynchronisesFromItsArchiverAndStopsAtOnce) {
  const std::map<uint8_t, std::string> chains = {
      {104, Chain(104, 230)}, {105, Chain(105, 40)}, {106, Chain(106, 3)}, {107, Chain(107, 101)}};
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative program path" : "absolute program path");
    PRIVATE_NETWORK(network);
    // Made inside the private network so that it listens where the node connects. The unique_ptr
    // keeps it alive after the lambda returns.
    const auto made = network.Run([&] { return std::make_unique<MiniArchiver>(chains); });
    MiniArchiver& archiver = *made;
    const TNodeFolder folder(ArchiverSettings(archiver.Port()));
    const std::string& home = folder.Home;
    NodeProcess node(relative ? "./kelto" : folder.Program, {}, home, "", &network);
    ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output() << node.Errors();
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
  // Must run inside the node's network, as both callers do. field() skips the quote, the name, the
  // quote, the colon and the opening quote (name.size() + 4) to reach the value; for "address"
  // that is 11 characters past the match.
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
  const auto made = network.Run([] { return std::make_unique<MiniArchiver>(std::map<uint8_t, std::string>{}); });
  MiniArchiver& archiver = *made;
  const uint16_t http = 8917;
  const TNodeFolder folder(ArchiverSettings(archiver.Port(), http));
  NodeProcess node(folder.Program, {}, folder.Home, "", &network);
  ASSERT_TRUE(node.WaitForLine("Connected to 127.0.0.1:" + std::to_string(archiver.Port()))) << node.Output();
  const THttpAnswer sent =
      network.Run([&] { return Exchange(http, "POST", "/tokens/transfer", TransferBody(http)); });
  EXPECT_EQ(sent.Status, 200) << sent.Raw;
  // The 32 hash bytes A0…BF that MiniArchiver sends come back as uppercase hexadecimal.
  EXPECT_EQ(sent.Body, R"({"hash":"A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"})");
  EXPECT_EQ(archiver.Transfers(), 1);
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
}

// The archiver counts the transfer but never answers it, so the HTTP request stays open until the
// stop. The stop must end it with SERVER_DID_NOT_RESPOND within 3 s.
TEST(ArchiverRun, StopWakesATransferWaitingForItsArchiver) {
  PRIVATE_NETWORK(network);
  const auto made =
      network.Run([] { return std::make_unique<MiniArchiver>(std::map<uint8_t, std::string>{}, false); });
  MiniArchiver& archiver = *made;
  const uint16_t http = 8917;
  const TNodeFolder folder(ArchiverSettings(archiver.Port(), http));
  NodeProcess node(folder.Program, {}, folder.Home, "", &network);
  ASSERT_TRUE(node.WaitForLine("Connected to 127.0.0.1:" + std::to_string(archiver.Port()))) << node.Output();
  // The body is made before the client thread starts, because making it takes its own request to
  // the node.
  const std::string body = network.Run([&] { return TransferBody(http); });
  THttpAnswer sent;
  std::thread client([&] {
    // If the thread cannot join the network, `sent` keeps its default value and the status check
    // below fails.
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

// Without a node list, neither "not responding" nor any error output may appear, and the stop must
// take under 2 s.
TEST(ArchiverRun, NoArchiversRunsAsBeforeAndStopsAtOnce) {
  const TNodeFolder folder(ArchiverSettings(""));
  NodeProcess node(folder.Program, {}, folder.Home);
  ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output() << node.Errors();
  const auto stopAt = Clock::now();
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(2));
  EXPECT_EQ(node.Output().find("not responding"), std::string::npos) << node.Output();
  EXPECT_EQ(node.Errors(), "");
}

TEST(ArchiverRun, PeersConnectingToTheNodeAreChallenged) {
  PRIVATE_NETWORK(network);
  const uint16_t port = 50000;
  const TNodeFolder folder("[connections]\nlisten_to=127.0.0.1:" + std::to_string(port) +
                           "\nnodes=[]\n\n[http]\nenabled=False\nport=0\n");
  NodeProcess node(folder.Program, {}, folder.Home, "", &network);
  ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output() << node.Errors();
  // The socket is created inside the private network. It stays in that network's namespace, so
  // connect() reaches the node's loopback listener even though it runs outside Run().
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
  // poll() waits at most 100 ms per turn so that the deadline is checked. recv() returning 0 or an
  // error ends the loop, and the short count then fails the assertion.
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
  // Unlike ArchiverRecovery, nothing is started on the port later; the node must still reach
  // kNodeRunning and stop within 3 s.
  const uint16_t port = 50001;  // nothing listens on it in the node's network
  const TNodeFolder folder(ArchiverSettings(port));
  NodeProcess node(folder.Program, {}, folder.Home, "", &network);
  ASSERT_TRUE(node.WaitForLine("127.0.0.1:" + std::to_string(port) + " is not responding")) << node.Output();
  ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output();
  const auto stopAt = Clock::now();
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(3));
}

// A non-numeric port in a node entry fails the start. The node then waits for Enter, and closing
// its stdin lets it exit with code 1.
TEST(ArchiverRun, BadNodeEntryFailsTheStart) {
  const TNodeFolder folder(ArchiverSettings("127.0.0.1:port"));
  NodeProcess node(folder.Program, {}, folder.Home);
  ASSERT_TRUE(node.WaitForLine("'port' is not a valid integer value")) << node.Output() << node.Errors();
  ASSERT_TRUE(node.WaitForLine("Press Enter to exit")) << node.Output();
  node.CloseStdin();
  EXPECT_EQ(node.Wait(), 1);
}

}  // namespace
}  // namespace kelto::testing
