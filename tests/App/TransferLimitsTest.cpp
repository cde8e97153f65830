// Transfers against an archiver that does not answer them, through the real
// core, its node client and the HTTP API: a transfer waits no longer than its
// limit, transfers beyond the cap are refused at once, the other routes
// answer all along, and a transfer that gave up leaves nothing behind on its
// link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "App/AppCore.h"
#include "App/AppCoreOps.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Core/AppIntf.h"
#include "Core/AppLogs.h"
#include "Crypto/Crypto.h"
#include "Net/NetClient.h"
#include "Net/NetData.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"
#include "Web/HttpTestClient.h"
#include "Web/serverHTTP.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls ACondition until it holds or 10 s pass.
bool WaitUntil(const std::function<bool()>& ACondition) {
  const auto until = Clock::now() + 10s;
  while (!ACondition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An archiver on a loopback port chosen by the system. It accepts the node's
// link (one byte 38) and reads its frames on a thread of its own; it refuses
// the chain polls and answers no transfer unless told to.
class TSilentArchiver {
 public:
  struct TFrame {
    uint8_t Code;
    int64_t ID;
  };

  TSilentArchiver() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&addr), size) != 0 || listen(FListen, 4) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      throw std::runtime_error("cannot listen");
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TSilentArchiver() {
    FStop = true;
    FThread.join();
    close(FListen);
  }

  uint16_t Port() const { return FPort; }
  std::vector<TFrame> Frames() {
    std::lock_guard<std::mutex> guard(FLock);
    return FFrames;
  }
  std::vector<TFrame> FramesOf(uint8_t ACode) {
    std::vector<TFrame> of;
    for (const auto& f : Frames())
      if (f.Code == ACode) of.push_back(f);
    return of;
  }
  // Transfers from now on are answered at once: byte 3 and a 32-byte hash.
  void AnswerTransfers() { FAnswerTransfers = true; }
  // Answers the request AID as an accepted transfer.
  void Answer(int64_t AID) {
    TBytes hash{3};
    for (uint8_t i = 0; i < 32; ++i) hash.push_back(static_cast<uint8_t>(0xA0 + i));
    Answer(AID, 1, hash);
  }
  // The hash of that answer as the API writes it.
  static std::string AnswerHash() { return "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"; }

 private:
  // Exactly ASize bytes, or false once the link closes or the archiver stops.
  bool Read(uint8_t* ABuffer, size_t ASize) {
    size_t got = 0;
    while (got < ASize) {
      pollfd p{FLink, POLLIN, 0};
      if (FStop) return false;
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(FLink, ABuffer + got, ASize - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  void Answer(int64_t AID, uint8_t ACode, const TBytes& APayload) {
    TBytes frame{ACode};
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<uint8_t>(static_cast<uint64_t>(AID) >> (8 * i)));
    const auto length = static_cast<uint32_t>(APayload.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(length >> (8 * i)));
    frame.insert(frame.end(), APayload.begin(), APayload.end());
    std::lock_guard<std::mutex> guard(FWriteLock);
    if (FLink >= 0) (void)!send(FLink, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

  // Reads and records until the node closes the link (then closes its end
  // too, as an archiver does) or the archiver stops.
  void Serve() {
    ReadFrames();
    std::lock_guard<std::mutex> guard(FWriteLock);
    if (FLink >= 0) close(FLink);
    FLink = -1;
  }

  void ReadFrames() {
    int link = -1;
    while (!FStop && link < 0) {
      pollfd p{FListen, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) link = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (link < 0) return;
    {
      const uint8_t accept = 38;
      std::lock_guard<std::mutex> guard(FWriteLock);
      FLink = link;
      (void)!send(FLink, &accept, 1, MSG_NOSIGNAL);
    }
    uint8_t code;
    while (Read(&code, 1)) {
      TFrame frame{code, 0};
      if (code != 38) {
        uint8_t head[12];
        if (!Read(head, sizeof head)) return;
        uint64_t id = 0;
        uint32_t length = 0;
        for (int i = 7; i >= 0; --i) id = (id << 8) | head[i];
        for (int i = 11; i >= 8; --i) length = (length << 8) | head[i];
        TBytes payload(length);
        if (length > 0 && !Read(payload.data(), length)) return;
        frame.ID = static_cast<int64_t>(id);
      }
      {
        std::lock_guard<std::mutex> guard(FLock);
        FFrames.push_back(frame);
      }
      if (code == 100 && FAnswerTransfers) Answer(frame.ID);
      // An error answer: the node asks that chain again only after its
      // refused-poll delay.
      if (code >= 104 && code <= 107) Answer(frame.ID, 2, TBytes{4, 'n', 'o'});
    }
  }

  int FListen = -1;
  // Written by the archiver's thread, under FWriteLock; read by it freely.
  int FLink = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FAnswerTransfers{false};
  std::mutex FLock;
  std::vector<TFrame> FFrames;
  std::mutex FWriteLock;
  std::thread FThread;
};

const std::string kTimedOut = R"({"error":"SERVER_DID_NOT_RESPOND","message":"server did not respond, try later"})";
const std::string kBusy = R"({"error":"SERVER_DID_NOT_RESPOND","message":"too many transfers waiting, try later"})";
const std::string kVersion = R"({"version":"1.4.1"})";

// The real core, started with the silent archiver as its only archiver and
// tiny transfer limits, and an HTTP server that reaches it as the node's does.
class TransferLimitsTest : public ::testing::Test {
 protected:
  static constexpr auto kWait = 1500ms;
  static constexpr size_t kCap = 2;

  void SetUp() override {
    InitCrypto();
    savedCwd = fs::current_path();
    SetProgramPath((dir.Path() + "kelto").c_str());
    InitChainData();
    delete Nodes;
    Nodes = new TNodesConnectManager;
    ListenTo.clear();
    testing::WriteWholeFile(dir.Path() + "settings.ini", "[connections]\nlisten_to=127.0.0.1:0\nnodes=[127.0.0.1:" +
                                                             std::to_string(archiver.Port()) +
                                                             "]\n\n[http]\nenabled=False\nport=0\n");
    core = std::make_shared<TAppCore>();
    core->SetTransferLimits({kWait, kCap});
    // Refused once, the polls stay away for the whole test.
    core->NodeClient()->SetRefusedPollDelay(1h);
    core->Run();
    SetAppCore(core);
    http.Start(0);
    // Accepted: the link polls the four chains once, and nothing is pending.
    ASSERT_TRUE(WaitUntil([&] {
      size_t polls = 0;
      for (uint8_t code = 104; code <= 107; ++code) polls += archiver.FramesOf(code).size();
      return polls == 4;
    }));
    ASSERT_EQ(Links().size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Links()[0]->PendingCount() == 0; }));

    std::string pubKey, prKey, from;
    core->DoRecoverKeys("a b c d e f g h i j k l", pubKey, prKey, from);
    body = R"({"from":")" + from + R"(","to":"0x00112233445566778899aabbccddeeff00112233","amount":5,)" +
           R"("private_key":")" + prKey + R"(","public_key":")" + pubKey + "\"}";
  }
  void TearDown() override {
    SetAppCore(nullptr);
    http.Stop();
    if (core) core->Stop();
    core.reset();
    fs::current_path(savedCwd);
  }

  std::vector<std::shared_ptr<TClientConnection>> Links() { return core->NodeClient()->Connections(); }
  THttpAnswer Transfer() { return Exchange(http.Port(), "POST", "/tokens/transfer", body); }
  std::future<THttpAnswer> TransferAsync() {
    return std::async(std::launch::async, [this] { return Transfer(); });
  }

  testing::TTempFolder dir;
  fs::path savedCwd;
  TSilentArchiver archiver;
  std::shared_ptr<TAppCore> core;
  THTTPServer http;
  std::string body;
};

TEST_F(TransferLimitsTest, SilentArchiverHoldsNeitherATransferPastItsLimitNorTheApi) {
  const auto begin = Clock::now();
  std::vector<std::future<THttpAnswer>> waiting;
  for (size_t i = 0; i < kCap; ++i) waiting.push_back(TransferAsync());
  ASSERT_TRUE(WaitUntil([&] { return archiver.FramesOf(100).size() == kCap; }));

  // Every place taken: one more transfer is refused at once, and the other
  // routes answer while the transfers wait.
  const THttpAnswer refused = Transfer();
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Body, kBusy);
  const THttpAnswer version = Exchange(http.Port(), "GET", "/version");
  EXPECT_EQ(version.Status, 200);
  EXPECT_EQ(version.Body, kVersion);
  const THttpAnswer keys = Exchange(http.Port(), "GET", "/keys/new");
  EXPECT_EQ(keys.Status, 200);
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout) << "answered before its limit";
  EXPECT_EQ(archiver.FramesOf(100).size(), kCap) << "the refused transfer reached the archiver";

  // Each waiting transfer gives up at its limit, as a server that did not respond.
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    const THttpAnswer answer = w.get();
    EXPECT_EQ(answer.Status, 500);
    EXPECT_EQ(answer.Body, kTimedOut);
  }
  EXPECT_GE(Clock::now() - begin, kWait);
  // Their places are free again.
  archiver.AnswerTransfers();
  const THttpAnswer next = Transfer();
  EXPECT_EQ(next.Status, 200);
  EXPECT_EQ(next.Body, R"({"hash":")" + TSilentArchiver::AnswerHash() + "\"}");
}

TEST_F(TransferLimitsTest, ATransferThatGaveUpLeavesNothingOnItsLinkAndItsLateAnswerIsDropped) {
  const THttpAnswer timedOut = Transfer();
  EXPECT_EQ(timedOut.Status, 500);
  EXPECT_EQ(timedOut.Body, kTimedOut);
  const auto sent = archiver.FramesOf(100);
  ASSERT_EQ(sent.size(), 1u);
  // Nothing is left pending on the link.
  EXPECT_EQ(Links()[0]->PendingCount(), 0u);

  // The late answer finds no request: it is dropped, and the link carries the
  // next transfer as before.
  archiver.Answer(sent[0].ID);
  archiver.AnswerTransfers();
  const THttpAnswer next = Transfer();
  EXPECT_EQ(next.Status, 200);
  EXPECT_EQ(next.Body, R"({"hash":")" + TSilentArchiver::AnswerHash() + "\"}");
  EXPECT_EQ(Links().size(), 1u);
  EXPECT_TRUE(Links()[0]->IsConnected());
  EXPECT_EQ(Links()[0]->PendingCount(), 0u);
}

}  // namespace
}  // namespace kelto
