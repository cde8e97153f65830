// The node client against loopback stand-ins for archivers: start-up,
// acceptance, keep-alive, reconnection, chain synchronisation, transfers and
// stopping. Every wait is a condition with a deadline; the runtime's waits are
// shrunk so that schedules run in milliseconds.
#include "Net/NetClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "Core/AppIntf.h"
#include "Net/NetClientConnection.h"
#include "Net/NetData.h"
#include "Net/TestPeer.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "FileSizeLimit.h"
#include "TempFolder.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::B;
using testing::kPeerWait;
using testing::BindShared;
using testing::ReadWholeFile;
using testing::TLogCapture;
using testing::TPeerFrame;
using testing::TRefusingPort;
using testing::TTempFolder;
using testing::TTestListener;
using testing::TTestPeer;
using testing::WaitUntil;

class TRecordingUI : public IUI {
 public:
  void Run() override {}
  void DoMessage(const std::string& AMessage) override {
    MutexLock l(FLock);
    FMessages.push_back(AMessage);
  }
  void DoTerminate() override {}
  void ShowVersionDidNotMatch() override {}

  int Count(const std::string& AMessage) {
    MutexLock l(FLock);
    return static_cast<int>(std::count(FMessages.begin(), FMessages.end(), AMessage));
  }
  std::vector<std::string> Messages() {
    MutexLock l(FLock);
    return FMessages;
  }

 private:
  Mutex FLock;
  std::vector<std::string> FMessages GUARDED_BY(FLock);
};

uint64_t ReadU64(const TBytes& ABytes) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | ABytes.at(static_cast<size_t>(i));
  return v;
}

size_t RecordSize(uint8_t ACode) {
  switch (ACode) {
    case 104:
      return 336;
    case 106:
      return 208;
    default:
      return 64;
  }
}

// Records that differ from one another and from chain to chain.
TBytes MakeChain(uint8_t ACode, size_t ACount) {
  TBytes b(ACount * RecordSize(ACode));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 131 + ACode * 7 + i / 97) & 0xFF);
  return b;
}

// A transaction chain the balance cache takes whole: record i sends i + 1
// from one of 16 senders to one of 16 receivers, addresses of their own set
// ASet, so that no other chain's records (the cache lives as long as the
// process) touch them.
constexpr size_t kParties = 16;
TAddressBlock Party(uint32_t ASet, bool AReceiver, size_t AIndex) {
  TAddressBlock a;
  a.Data.fill(static_cast<uint8_t>(AIndex));
  a.Data[0] = 0xC5;
  a.Data[1] = AReceiver ? 0x80 : 0;
  for (size_t i = 0; i < 4; ++i) a.Data[2 + i] = static_cast<uint8_t>(ASet >> (8 * i));
  return a;
}
TBytes TxnChain(uint32_t ATag, size_t ACount) {
  TBytes b;
  for (size_t i = 0; i < ACount; ++i) {
    TMemBlock<TTxn> t;
    t.Data.TxnType = txSend;
    t.Data.Sender.Address = Party(ATag, false, i % kParties);
    t.Data.Receiver.Address = Party(ATag, true, i % kParties);
    t.Data.Amount = static_cast<int64_t>(i + 1);
    const TBytes r = t.ToBytes();
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

// An archiver's side of one accepted link, served on a thread of its own:
// it accepts the link with 38, answers pings with 39, polls with up to 100
// records of its chains (as code 2), and transfers with a fixed answer.
class TArchiverLink {
 public:
  struct TOptions {
    std::map<uint8_t, TBytes> Chains;
    int RefuseFirst105 = 0;         // answers the first polls of 105 with an error answer
    int CloseAfterPolls = -1;       // closes the link after this many answered polls
    int CloseAfterTxnAnswers = -1;  // closes the link after this many answers with transactions
    std::vector<size_t> Batches;    // records per answer, in turn (default: 100 each)
    bool AnswerTransfers = true;    // 100 is answered with byte 3 and a hash
    bool SendAccept = true;
  };

  TArchiverLink(std::unique_ptr<TTestPeer> APeer, TOptions AOptions)
      : FPeer(std::move(APeer)), FOptions(std::move(AOptions)) {
    if (FOptions.SendAccept) FPeer->SendByte(38);
    FThread = std::thread([this] { Serve(); });
  }
  ~TArchiverLink() {
    FStop = true;
    FThread.join();
  }

  std::vector<TPeerFrame> Seen() {
    MutexLock l(FLock);
    return FSeen;
  }
  int CountOf(uint8_t ACode, bool AOneByte) {
    MutexLock l(FLock);
    return static_cast<int>(std::count_if(FSeen.begin(), FSeen.end(), [&](const TPeerFrame& f) {
      return f.Code == ACode && f.OneByte == AOneByte;
    }));
  }
  // Closes the link at its next frame.
  void CloseSoon() { FCloseSoon = true; }
  bool Ended() const { return FEnded; }

  static const TBytes& TransferAnswer() {
    static const TBytes answer = [] {
      TBytes a{3};
      for (uint8_t i = 0; i < 32; ++i) a.push_back(static_cast<uint8_t>(0xA0 + i));
      return a;
    }();
    return answer;
  }

 private:
  // Runs ASend; false when the node has closed the link, which then ends
  // this thread as a close seen by a read does.
  template <typename F>
  static bool Sent(F&& ASend) {
    try {
      ASend();
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  void Serve() {
    int polls = 0, txnAnswers = 0;
    size_t batch = 0;
    while (!FStop) {
      TPeerFrame f;
      try {
        f = FPeer->ReadFrame(100ms, {38});
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()).find("time-out") != std::string::npos) continue;
        break;  // closed
      }
      {
        MutexLock l(FLock);
        FSeen.push_back(f);
      }
      if (FCloseSoon) break;
      if (f.OneByte) {
        if (!Sent([&] { FPeer->SendByte(39); })) break;
        continue;
      }
      if (f.Code >= 104 && f.Code <= 107) {
        TBytes answer;
        if (f.Code == 105 && FOptions.RefuseFirst105 > 0) {
          --FOptions.RefuseFirst105;
          answer = B(std::string("\x04") + "Range check error");
        } else {
          const TBytes& chain = FOptions.Chains[f.Code];
          const size_t size = RecordSize(f.Code);
          const uint64_t from = ReadU64(f.Payload);
          const uint64_t count = chain.size() / size;
          if (from < count) {
            const size_t most = FOptions.Batches.empty() ? 100 : FOptions.Batches[batch++ % FOptions.Batches.size()];
            const uint64_t n = std::min<uint64_t>(most, count - from);
            answer.assign(chain.begin() + static_cast<std::ptrdiff_t>(from * size),
                          chain.begin() + static_cast<std::ptrdiff_t>((from + n) * size));
          }
        }
        if (!Sent([&] { FPeer->Answer(f, answer, 2); })) break;
        if (++polls == FOptions.CloseAfterPolls) break;
        if (f.Code == 104 && !answer.empty() && ++txnAnswers == FOptions.CloseAfterTxnAnswers) break;
        continue;
      }
      if (f.Code == 100 && FOptions.AnswerTransfers && !Sent([&] { FPeer->Answer(f, TransferAnswer()); })) break;
    }
    FPeer->Close();
    FEnded = true;
  }

  std::unique_ptr<TTestPeer> FPeer;
  TOptions FOptions;
  Mutex FLock;
  std::vector<TPeerFrame> FSeen GUARDED_BY(FLock);
  std::atomic<bool> FStop{false};
  std::atomic<bool> FCloseSoon{false};
  std::atomic<bool> FEnded{false};
  std::thread FThread;
};

// A listener on a port the test names: an archiver that comes up on the
// port a node was configured with.
class TPortListener {
 public:
  explicit TPortListener(uint16_t APort) : FFd(BindShared(APort)) {
    if (::listen(FFd, 8) != 0) {
      ::close(FFd);
      throw std::runtime_error("cannot listen on port " + std::to_string(APort));
    }
  }
  ~TPortListener() { ::close(FFd); }
  TPortListener(const TPortListener&) = delete;
  TPortListener& operator=(const TPortListener&) = delete;
  // Null when nobody connects within ATimeout.
  std::unique_ptr<TTestPeer> Accept(std::chrono::milliseconds ATimeout = kPeerWait) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ATimeout.count())) != 1) return nullptr;
    const int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<TTestPeer>(fd);
  }

 private:
  const int FFd;
};

class NodeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramPath((dir.Path() + "kelto").c_str());
    InitChainData();
    delete Nodes;
    Nodes = new TNodesConnectManager;
    SetUI(ui);
  }
  void TearDown() override {
    client.reset();
    links.clear();
    runtime.reset();
    SetUI(nullptr);
  }

  static TNetTimeouts Fast() {
    TNetTimeouts t;
    t.KeepAlive = 5ms;
    t.PollDelay = 1ms;
    t.BackoffBase = 1ms;
    t.Connect = 2000ms;
    t.GracefulClose = 200ms;
    return t;
  }
  // A transfer whose wake-up is lost then ends in seconds (and the test with
  // it), not after the 25 minutes a transfer may wait for its answer.
  static TNetTimeouts ShortTransfers() {
    TNetTimeouts t = Fast();
    t.Request = 3000ms;
    return t;
  }
  TNodeClient& MakeClient(const TNetTimeouts& ATimeouts = Fast()) {
    runtime = std::make_unique<TNetRuntime>(ATimeouts);
    client = std::make_unique<TNodeClient>(*runtime);
    return *client;
  }
  static std::string Entry(uint16_t APort) { return "127.0.0.1:" + std::to_string(APort); }
  TArchiverLink& Serve(TTestListener& AListener, TArchiverLink::TOptions AOptions = {}) {
    links.push_back(std::make_unique<TArchiverLink>(AListener.Accept(), std::move(AOptions)));
    return *links.back();
  }
  std::string File(const char* AName) { return ReadWholeFile(dir.Path() + AName); }
  static std::string Text(const TBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }
  bool ShutdownTimeoutLogged() {
    return !log.LinesWith("Client shutdown timeout").empty();
  }

  TTempFolder dir;
  TLogCapture log;
  std::shared_ptr<TRecordingUI> ui = std::make_shared<TRecordingUI>();
  std::unique_ptr<TNetRuntime> runtime;
  std::unique_ptr<TNodeClient> client;
  std::vector<std::unique_ptr<TArchiverLink>> links;
};

TEST_F(NodeClientTest, StartUpFailures) {
  TTestListener good;
  const TRefusingPort closed;
  const uint16_t closedPort = closed.Port();
  const struct {
    const char* name;
    std::vector<std::string> entries;
    const char* error;  // null: Start succeeds
    size_t connected;   // listed: linked, or trying again
  } cases[] = {
      {"no port", {"127.0.0.1"}, "Range check error", 0},
      {"empty entry", {""}, "Range check error", 0},
      {"port not a number", {"127.0.0.1:port"}, "'port' is not a valid integer value", 0},
      {"port too large", {"127.0.0.1:65536"}, "Range check error", 0},
      {"refused at start", {Entry(closedPort)}, nullptr, 1},
      {"unknown host name", {"no-such-host.invalid:1"}, nullptr, 1},
      {"third part ignored", {Entry(good.Port()) + ":7"}, nullptr, 1},
      {"blank before the host (from \"[a, b]\")", {" " + Entry(good.Port())}, nullptr, 1},
      {"sorted: the good entry connects before the bad one ends Start", {"127.0.0.1:x", Entry(good.Port())},
       "'x' is not a valid integer value", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delete Nodes;
    Nodes = new TNodesConnectManager;
    for (const auto& e : c.entries) Nodes->AddNodeToPool(e);
    TNodeClient& nc = MakeClient();
    try {
      nc.Start();
      EXPECT_EQ(c.error, nullptr) << "started";
    } catch (const Exception& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(nc.Connections().size(), c.connected);
    client.reset();
    runtime.reset();
  }
  EXPECT_EQ(ui->Count(Entry(closedPort) + " is not responding"), 1);
  EXPECT_EQ(ui->Count("no-such-host.invalid:1 is not responding"), 1);
  EXPECT_EQ(ui->Count(" " + Entry(good.Port()) + " is not responding"), 1);
}

TEST_F(NodeClientTest, NoNodesStartsNothingAndStopsAtOnce) {
  TNodeClient& nc = MakeClient();
  nc.Start();
  EXPECT_TRUE(nc.Connections().empty());
  EXPECT_TRUE(nc.DoRequestToArchiever(100, TBytes(336, 1)).empty());
  const auto begin = std::chrono::steady_clock::now();
  nc.Stop();
  nc.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_FALSE(ShutdownTimeoutLogged());
}

TEST_F(NodeClientTest, AcceptedLinkSynchronisesFromEmptyFilesInTheFixedOrder) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  MakeClient().Start();
  auto peer = archiver.Accept();
  // Not accepted yet: no poll, no ping, and no transfer goes this way.
  EXPECT_TRUE(peer->QuietFor(50ms));
  EXPECT_TRUE(client->DoRequestToArchiever(100, TBytes(336, 1)).empty());
  EXPECT_TRUE(peer->QuietFor(20ms));
  peer->SendByte(38);
  std::vector<uint8_t> codes;
  for (int i = 0; i < 4; ++i) {
    const TPeerFrame f = peer->ReadFrame();
    ASSERT_FALSE(f.OneByte);
    codes.push_back(f.Code);
    EXPECT_EQ(f.Payload, TBytes(8, 0));
  }
  EXPECT_EQ(codes, (std::vector<uint8_t>{107, 104, 105, 106}));
  EXPECT_TRUE(WaitUntil([&] { return ui->Count("Connected to " + Entry(archiver.Port())) == 1; }));
  // A second acceptance on the same link starts nothing more.
  peer->SendByte(38);
  EXPECT_TRUE(peer->QuietFor(100ms));
  peer->Close();
  client->Stop();
}

TEST_F(NodeClientTest, SynchronisesSeveralBatchesByteIdenticalAcrossAReconnect) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  TArchiverLink::TOptions options;
  options.Chains = {{104, MakeChain(104, 250)}, {105, MakeChain(105, 130)}, {106, MakeChain(106, 7)},
                    {107, MakeChain(107, 0)}};
  // The first link ends after a few answers, in the middle of the chains.
  TArchiverLink::TOptions first = options;
  first.CloseAfterPolls = 5;
  MakeClient().Start();
  Serve(archiver, first);
  EXPECT_TRUE(WaitUntil([&] { return links[0]->Ended(); }));
  EXPECT_TRUE(WaitUntil([&] { return ui->Count("Reconnecting to " + Entry(archiver.Port()) + "...") == 1; }));
  Serve(archiver, options);
  EXPECT_TRUE(WaitUntil([&] {
    return File("txn.db") == Text(options.Chains[104]) && File("address.db") == Text(options.Chains[105]) &&
           File("validation.db") == Text(options.Chains[106]);
  }));
  EXPECT_EQ(File("reward.db"), "");
  // Polling goes on against an archiver that has nothing new, from the final counts.
  const int before = links[1]->CountOf(104, false);
  EXPECT_TRUE(WaitUntil([&] { return links[1]->CountOf(104, false) > before + 3; }));
  client->Stop();
  EXPECT_EQ(File("txn.db"), Text(options.Chains[104]));
  EXPECT_FALSE(ShutdownTimeoutLogged());
}

// Answers up to 4 MiB are appended on the link's own thread, larger ones on
// the task pool; either way the answer that follows may arrive while the
// cache is still being fed; without the pause the next poll leaves from within the step;
// and a link may be lost between an answer and the poll that follows it.
// Whichever way: txn.db ends as the archiver's chain, and the cache holds
// every transaction once, in order.
TEST_F(NodeClientTest, EveryTransactionReachesFileAndCacheOnceInOrder) {
  const struct {
    const char* name;
    std::vector<size_t> batches;
    int closeAfter;  // the first link ends after this many answers with records
    int pauseMs;
    size_t records = 2 * (1000 + 7);
  } cases[] = {
      {"answers of 100 without a pause", {100}, -1, 0},
      {"large answers each followed by a small one", {1000, 7}, -1, 0},
      {"large and small answers with a pause", {1000, 7}, -1, 1},
      {"answers over 4 MiB each followed by a small one", {12500, 7}, -1, 0, 2 * (12500 + 7)},
      {"link lost in the middle", {100, 1000, 1}, 4, 0},
      {"link lost in the middle, with a pause", {100}, 3, 1},
  };
  // Each ends with a small answer right after a large one: the last ids of
  // the cache show whether the small one was fed before the large one was
  // done.
  static uint32_t set = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t tag = ++set;
    const size_t total = c.records;
    TTempFolder folder;
    SetProgramPath((folder.Path() + "kelto").c_str());
    InitChainData();
    const TBytes chain = TxnChain(tag, total);
    TTestListener archiver;
    delete Nodes;
    Nodes = new TNodesConnectManager;
    Nodes->AddNodeToPool(Entry(archiver.Port()));
    TNetTimeouts t = Fast();
    t.PollDelay = std::chrono::milliseconds(c.pauseMs);
    MakeClient(t).Start();
    TArchiverLink::TOptions options;
    options.Chains = {{104, chain}};
    options.Batches = c.batches;
    if (c.closeAfter > 0) {
      TArchiverLink::TOptions first = options;
      first.CloseAfterTxnAnswers = c.closeAfter;
      TArchiverLink& lost = Serve(archiver, first);
      EXPECT_TRUE(WaitUntil([&] { return lost.Ended(); }));
    }
    TArchiverLink& link = Serve(archiver, options);
    EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(folder.Path() + "txn.db") == Text(chain); }));
    if (c.closeAfter < 0) {
      // Each poll asks from the count its answer's append left, nothing else.
      std::vector<uint64_t> asked, expected{0};
      for (size_t k = 0; expected.back() < total; ++k)
        expected.push_back(std::min<uint64_t>(total, expected.back() + c.batches[k % c.batches.size()]));
      // The poll that follows the last append may still be on its way.
      const auto polls = [&] {
        asked.clear();
        for (const auto& f : link.Seen())
          if (f.Code == 104) asked.push_back(ReadU64(f.Payload));
        return asked;
      };
      EXPECT_TRUE(WaitUntil([&] { return polls().size() >= expected.size(); }));
      polls();
      ASSERT_GE(asked.size(), expected.size());
      EXPECT_EQ(std::vector<uint64_t>(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(expected.size())),
                expected);
      EXPECT_EQ(std::count(asked.begin(), asked.end(), total), asked.size() - expected.size() + 1);
    }
    client->Stop();
    client.reset();
    links.clear();
    // Joined: no step is still feeding the cache.
    runtime.reset();
    EXPECT_EQ(ReadWholeFile(folder.Path() + "txn.db"), Text(chain));
    for (size_t r = 0; r < kParties; ++r) {
      uint64_t last = 0, received = 0;
      for (size_t i = r; i < total; i += kParties) {
        last = i;
        received += i + 1;
      }
      EXPECT_EQ(DataCache->GetLastTxId(Party(tag, true, r)), last) << "receiver " << r;
      EXPECT_EQ(DataCache->GetLastTxId(Party(tag, false, r)), last) << "sender " << r;
      EXPECT_EQ(DataCache->GetTokenBalance(Party(tag, true, r), 0), received) << "receiver " << r;
    }
    EXPECT_TRUE(log.LinesWith("Balance cache skipped").empty());
  }
}

TEST_F(NodeClientTest, RefusedAnswerIsPolledAgainAfterThePauseWithTheSameCount) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  TArchiverLink::TOptions options;
  options.Chains = {{105, MakeChain(105, 3)}};
  options.RefuseFirst105 = 1;
  TNodeClient& nc = MakeClient();
  nc.SetRefusedPollDelay(300ms);
  nc.Start();
  const auto begin = std::chrono::steady_clock::now();
  TArchiverLink& link = Serve(archiver, options);
  ASSERT_TRUE(WaitUntil([&] { return File("address.db") == Text(options.Chains[105]); }));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  std::vector<uint64_t> asked;
  for (const auto& f : link.Seen())
    if (f.Code == 105 && asked.size() < 2) asked.push_back(ReadU64(f.Payload));
  EXPECT_EQ(asked, (std::vector<uint64_t>{0, 0}));
  const auto lines = log.LinesWith("answer to 105 refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Marker, " !! ");
  // The other chains went on meanwhile.
  EXPECT_GT(link.CountOf(104, false), 2);
  nc.Stop();
}

// A chain file that cannot be counted (torn), opened to append to (here a
// folder in its place; no descriptors left fail the same way at the same
// step) or written (a full disk; here a file size limit the file has reached)
// stops nothing for good: the failure is said once on the console and in the
// log with its cause, the chain is tried again after each pause, the others
// go on meanwhile, and it catches up by itself once the cause is gone.
TEST_F(NodeClientTest, FailingChainIsReportedOnceAndResumesOnItsOwn) {
  enum class TCause { Torn, Folder, FullDisk };
  // Whatever else the test writes stays below this size.
  constexpr size_t kDiskFull = size_t{4} << 20;
  const struct {
    const char* name;
    uint8_t code;
    const char* file;
    TCause cause;
    const char* said;
  } cases[] = {
      {"torn file cannot be counted", 106, "validation.db", TCause::Torn, "Assertion failure"},
      {"file cannot be opened to append", 105, "address.db", TCause::Folder, "Cannot open file"},
      {"full disk refuses the append", 107, "reward.db", TCause::FullDisk, "Stream write error: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder folder;
    SetProgramPath((folder.Path() + "kelto").c_str());
    InitChainData();
    TArchiverLink::TOptions options;
    options.Chains = {{104, MakeChain(104, 120)}, {105, MakeChain(105, 3)}, {106, MakeChain(106, 4)},
                      {107, MakeChain(107, 2)}};
    const std::string path = folder.Path() + c.file;
    std::optional<testing::TFileSizeLimit> limit;
    switch (c.cause) {
      case TCause::Torn:
        testing::WriteWholeFile(path, std::string(208 + 5, 'v'));
        break;
      case TCause::Folder:
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
        break;
      case TCause::FullDisk: {
        // The file already holds what the disk takes; the archiver has more.
        const size_t held = kDiskFull / RecordSize(c.code);
        options.Chains[c.code] = MakeChain(c.code, held + 3);
        testing::WriteWholeFile(path, Text(MakeChain(c.code, held)));
        limit.emplace(kDiskFull);
        ASSERT_TRUE(limit->Set());
        break;
      }
    }
    TTestListener archiver;
    delete Nodes;
    Nodes = new TNodesConnectManager;
    Nodes->AddNodeToPool(Entry(archiver.Port()));
    TNetTimeouts t = Fast();
    t.ChainRetry = 30ms;
    MakeClient(t).Start();
    TArchiverLink& link = Serve(archiver, options);
    const std::string said = "Synchronisation of " + path + " failed: ";
    const auto saidCount = [&] {
      int n = 0;
      for (const auto& m : ui->Messages()) n += m.rfind(said, 0) == 0;
      return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return saidCount() == 1; }));
    for (const auto& m : ui->Messages()) {
      if (m.rfind(said, 0) != 0) continue;
      EXPECT_NE(m.find(c.said), std::string::npos) << m;
      EXPECT_NE(m.find("tried again every 30 ms"), std::string::npos) << m;
    }
    // The other chains go on; the failing one is tried again and again (a
    // file that cannot be counted is not polled while it cannot).
    EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(folder.Path() + "txn.db") == Text(options.Chains[104]); }));
    if (c.cause != TCause::Torn) {
      EXPECT_TRUE(WaitUntil([&] { return link.CountOf(c.code, false) >= 4; }));
    }
    // The cause goes away.
    if (c.cause == TCause::FullDisk) {
      limit.reset();
    } else {
      std::filesystem::remove_all(path);
      testing::WriteWholeFile(path, "");
    }
    EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(path) == Text(options.Chains[c.code]); }));
    EXPECT_EQ(saidCount(), 1);
    const auto lines = log.LinesWith(said);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Marker, " !! ");
    EXPECT_NE(lines[0].Text.find(c.said), std::string::npos);
    client->Stop();
    client.reset();
    links.clear();
    runtime.reset();
  }
}

TEST_F(NodeClientTest, ThreeArchiversOnePolledTwoPinged) {
  TTestListener a, b, c;
  for (auto* l : {&a, &b, &c}) Nodes->AddNodeToPool(Entry(l->Port()));
  MakeClient().Start();
  TArchiverLink* served[] = {&Serve(a), &Serve(b), &Serve(c)};
  EXPECT_TRUE(WaitUntil([&] {
    int polled = 0, pinged = 0;
    for (auto* s : served) {
      polled += s->CountOf(107, false) > 0;
      pinged += s->CountOf(38, true) >= 3;  // each Pong brings the next Ping
    }
    return polled == 1 && pinged == 2;
  }));
  for (auto* s : served) EXPECT_FALSE(s->CountOf(107, false) > 0 && s->CountOf(38, true) > 0);
  client->Stop();
  EXPECT_FALSE(ShutdownTimeoutLogged());
}

TEST_F(NodeClientTest, RoleMovesToAnotherArchiverWhenTheHolderIsLost) {
  TTestListener a, b;
  Nodes->AddNodeToPool(Entry(a.Port()));
  Nodes->AddNodeToPool(Entry(b.Port()));
  TArchiverLink::TOptions options;
  options.Chains = {{104, MakeChain(104, 420)}, {107, MakeChain(107, 5)}};
  MakeClient().Start();
  TArchiverLink& la = Serve(a, options);
  TArchiverLink& lb = Serve(b, options);
  TArchiverLink* holder = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    holder = la.CountOf(104, false) > 0 ? &la : lb.CountOf(104, false) > 0 ? &lb : nullptr;
    return holder != nullptr;
  }));
  TArchiverLink* other = holder == &la ? &lb : &la;
  holder->CloseSoon();
  EXPECT_TRUE(WaitUntil([&] { return other->CountOf(104, false) > 0; }));
  EXPECT_TRUE(WaitUntil([&] { return File("txn.db") == Text(options.Chains[104]); }));
  EXPECT_EQ(File("reward.db"), Text(options.Chains[107]));
  client->Stop();
}

// A link that lost the role while its polls were out appends none of their
// answers, though each would fit its file exactly: the link still believes
// it holds the role, and only the role's own check as the answer is applied
// on the link's strand stops it.
TEST_F(NodeClientTest, LinkThatLostTheRoleAppendsNoLateAnswer) {
  TTestListener archiver;
  runtime = std::make_unique<TNetRuntime>(Fast());
  const auto shared = std::make_shared<TClientShared>();
  shared->Role.OpenWith(nullptr);
  std::unique_ptr<TTestPeer> peer;
  const auto link = std::make_shared<TClientConnection>(*runtime, shared, "127.0.0.1", archiver.Port());
  ASSERT_TRUE(link->ConnectFirst());
  // Ends the link before the peer closes it, which would make it reconnect.
  struct TEnd {
    TClientConnection& Link;
    ~TEnd() {
      Link.Terminate();
      EXPECT_TRUE(WaitUntil([&] { return Link.HasEnded(); }, 3s));
    }
  } end{*link};
  peer = archiver.Accept();
  // Accepted: the link takes the open role and polls every chain.
  peer->SendByte(38);
  std::map<uint8_t, TPeerFrame> polls;
  for (int i = 0; i < 4; ++i) {
    const TPeerFrame f = peer->ReadFrame();
    polls[f.Code] = f;
  }
  ASSERT_EQ(polls.size(), 4u);
  // While it holds the role, an answer is appended and the next poll follows.
  const TBytes accounts = MakeChain(105, 2);
  peer->Answer(polls[105], accounts, 2);
  const TPeerFrame next = peer->ReadFrame();
  EXPECT_EQ(next.Code, 105);
  EXPECT_EQ(ReadU64(next.Payload), 2u);
  EXPECT_EQ(File("address.db"), Text(accounts));
  ASSERT_TRUE(shared->Role.Revoke(link.get()));
  peer->Answer(polls[107], MakeChain(107, 3), 2);
  peer->Answer(polls[106], MakeChain(106, 1), 2);
  // A request behind the answers: its answer comes once the link has
  // handled them.
  peer->SendFrame(99, 7, {});
  const TPeerFrame probe = peer->ReadFrame();
  EXPECT_EQ(probe.Code, 1);
  EXPECT_EQ(probe.ID, 7);
  EXPECT_EQ(File("reward.db"), "");
  EXPECT_EQ(File("validation.db"), "");
}

TEST_F(NodeClientTest, StopNoticeEndsPollsAndTransfersOnThatLink) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  MakeClient().Start();
  auto peer = archiver.Accept();
  peer->SendByte(38);
  std::vector<TPeerFrame> polls;
  for (int i = 0; i < 4; ++i) polls.push_back(peer->ReadFrame());
  peer->SendByte(0);
  for (const auto& p : polls) peer->Answer(p, {}, 2);
  EXPECT_TRUE(peer->QuietFor(100ms));
  EXPECT_TRUE(client->DoRequestToArchiever(100, TBytes(336, 1)).empty());
  EXPECT_TRUE(peer->QuietFor(20ms));
  client->Stop();
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(NodeClientTest, KeyInUseEndsTheLinkForGood) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  MakeClient().Start();
  auto peer = archiver.Accept();
  peer->SendByte(200);
  EXPECT_TRUE(WaitUntil([&] {
    return ui->Count("The public key is already in use in an active session on " + Entry(archiver.Port()) +
                     " archiver. Please use a different key") == 1;
  }));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return client->Connections().empty(); }));
  EXPECT_THROW(archiver.Accept(200ms), std::runtime_error);
  EXPECT_EQ(ui->Count("Reconnecting to " + Entry(archiver.Port()) + "..."), 0);
}

TEST_F(NodeClientTest, LostLinkThatHeldIsTriedAgainAtOnce) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  TNetTimeouts slow = Fast();
  slow.BackoffBase = 60000ms;  // only an attempt at once can come in time
  slow.LinkHeld = 0ms;         // every accepted link has held
  MakeClient(slow).Start();
  {
    auto first = archiver.Accept();
    first->SendByte(38);
    EXPECT_EQ(first->ReadFrame().Code, 107);
  }
  auto again = archiver.Accept();
  EXPECT_TRUE(WaitUntil([&] { return ui->Count("Reconnecting to " + Entry(archiver.Port()) + "...") == 1; }));
  again->SendByte(38);
  EXPECT_TRUE(WaitUntil([&] { return ui->Count("Connected to " + Entry(archiver.Port())) == 2; }));
  // The reconnected link synchronises again: it is the only one.
  EXPECT_EQ(again->ReadFrame().Code, 107);
}

// An archiver that takes every connection and ends it, before accepting it
// or at once after, is called with the waits of failed attempts, and the
// console hears of it once, not per attempt.
TEST_F(NodeClientTest, LinksThatDoNotHoldAreFailedAttempts) {
  for (const bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "accepted, then closed" : "closed before accepting");
    TTestListener archiver;
    const std::string entry = Entry(archiver.Port());
    delete Nodes;
    Nodes = new TNodesConnectManager;
    Nodes->AddNodeToPool(entry);
    TNetTimeouts t = Fast();
    t.BackoffBase = 20ms;
    auto recording = std::make_shared<TRecordingUI>();
    SetUI(recording);
    MakeClient(t).Start();
    // When each link was accepted here and when it was closed: a thread that
    // is late to take a link only makes the gap it sees longer.
    std::vector<std::chrono::steady_clock::time_point> accepted, closed;
    for (int i = 0; i < 5; ++i) {
      auto peer = archiver.Accept();
      accepted.push_back(std::chrono::steady_clock::now());
      if (accepts) {
        peer->SendByte(38);
        peer->ReadFrame();  // its polls: the acceptance has been seen
      }
      closed.push_back(std::chrono::steady_clock::now());
      peer->Close();
    }
    // The n-th failure waits 2^n times the base before the next attempt.
    for (size_t i = 1; i < accepted.size(); ++i)
      EXPECT_GE(accepted[i] - closed[i - 1], t.BackoffBase * (1 << i)) << "attempt " << i + 1;
    const auto expected = accepts ? std::vector<std::string>{"Connected to " + entry, "Reconnecting to " + entry + "...",
                                                             "Connected to " + entry}
                                  : std::vector<std::string>{};
    EXPECT_EQ(recording->Messages(), expected);
    client.reset();
    runtime.reset();
  }
}

// A link that holds clears the failures: the attempt after its loss follows
// at once, and the next failure waits the first wait again.
TEST_F(NodeClientTest, LinkThatHeldClearsTheFailures) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  TNetTimeouts t = Fast();
  t.BackoffBase = 100ms;
  t.LinkHeld = 200ms;
  MakeClient(t).Start();
  archiver.Accept()->Close();  // failure 1: 200 ms
  archiver.Accept()->Close();  // failure 2: 400 ms
  auto held = archiver.Accept();
  held->SendByte(38);
  held->ReadFrame();
  std::this_thread::sleep_for(t.LinkHeld + 50ms);  // the time is the point here
  held->Close();
  const auto lost = std::chrono::steady_clock::now();
  archiver.Accept()->Close();
  const auto atOnce = std::chrono::steady_clock::now();
  EXPECT_LT(atOnce - lost, 800ms) << "a third failure in a row would wait 800 ms";
  archiver.Accept();
  const auto gap = std::chrono::steady_clock::now() - atOnce;
  EXPECT_GE(gap, 200ms);
  EXPECT_LT(gap, 800ms);
}

TEST_F(NodeClientTest, FailedAttemptsWaitLongerAndWarnFromTheTenth) {
  auto archiver = std::make_unique<TTestListener>();
  const std::string entry = Entry(archiver->Port());
  Nodes->AddNodeToPool(entry);
  TNetTimeouts t = Fast();
  t.BackoffBase = 2ms;
  MakeClient(t).Start();
  auto peer = archiver->Accept();
  peer->SendByte(38);
  peer->ReadFrame();
  archiver->Close();  // from now on every attempt is refused at once
  const auto lost = std::chrono::steady_clock::now();
  // A link that did not hold: the first failure.
  peer->Close();
  ASSERT_TRUE(WaitUntil([&] { return ui->Count("Can't connect to " + entry + " (not responding)") >= 1; }));
  // Nine waits of 2, 4, ... 512 times the base before the tenth attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - lost, 1022 * 2ms);
  EXPECT_EQ(ui->Count("Reconnecting to " + entry + "..."), 1);
  const auto stopAt = std::chrono::steady_clock::now();
  client->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
  EXPECT_TRUE(client->Connections().empty());
  EXPECT_FALSE(ShutdownTimeoutLogged());
}

// An archiver (or the network) that comes up after the node: reported at
// start as before, then tried again with the waits of a lost link until it
// answers; one that then says the node's key is in use is dropped for good.
TEST_F(NodeClientTest, ArchiverDownAtStartIsTriedAgain) {
  for (const bool keyInUse : {false, true}) {
    SCOPED_TRACE(keyInUse ? "key in use" : "accepts");
    // Refuses until the archiver comes up on its port.
    const TRefusingPort reserved;
    const uint16_t port = reserved.Port();
    delete Nodes;
    Nodes = new TNodesConnectManager;
    Nodes->AddNodeToPool(Entry(port));
    TNetTimeouts t = Fast();
    t.BackoffBase = 20ms;
    auto recording = std::make_shared<TRecordingUI>();
    SetUI(recording);
    MakeClient(t).Start();
    EXPECT_EQ(recording->Messages(), std::vector<std::string>{Entry(port) + " is not responding"});
    ASSERT_EQ(client->Connections().size(), 1u);
    // It comes up only after an attempt or two were refused (waits of 40, 80 ms).
    std::this_thread::sleep_for(50ms);
    TPortListener archiver(port);
    auto peer = archiver.Accept();
    ASSERT_NE(peer, nullptr) << "not tried again";
    if (keyInUse) {
      peer->SendByte(200);
      EXPECT_TRUE(peer->WaitClosed());
      EXPECT_TRUE(WaitUntil([&] { return client->Connections().empty(); }));
      // Tried again, it would be within 320 ms at most.
      EXPECT_EQ(archiver.Accept(500ms), nullptr) << "tried again after its key was refused";
    } else {
      peer->SendByte(38);
      EXPECT_EQ(peer->ReadFrame().Code, 107);  // the only archiver synchronises
      EXPECT_EQ(recording->Count("Connected to " + Entry(port)), 1);
    }
    client->Stop();
    EXPECT_FALSE(ShutdownTimeoutLogged());
    client.reset();
    runtime.reset();
  }
}

// Reads frames, answering every poll but those of ACode with nothing, until
// a poll of ACode arrives.
TPeerFrame NextPollOf(TTestPeer& APeer, uint8_t ACode) {
  for (;;) {
    TPeerFrame f = APeer.ReadFrame();
    if (!f.OneByte && f.Code == ACode) return f;
    if (!f.OneByte && f.Code >= 104 && f.Code <= 107) APeer.Answer(f, {}, 2);
  }
}

// A poll left unanswered is given up after its time and sent again from the
// file's count; the late answer to the poll given up is never appended, even
// when it comes after the answer to the new poll.
TEST_F(NodeClientTest, UnansweredPollIsGivenUpAndSentAgain) {
  TTestListener archiver;
  const std::string entry = Entry(archiver.Port());
  Nodes->AddNodeToPool(entry);
  TNetTimeouts t = Fast();
  t.PollAnswer = 150ms;
  // The next poll leaves as soon as an answer is appended: the late answer
  // then finds a poll outstanding that asks from exactly where it would fit.
  t.PollDelay = 0ms;
  MakeClient(t).Start();
  auto peer = archiver.Accept();
  // Before the poll leaves, not once it is read: its time runs from its send.
  const auto sent = std::chrono::steady_clock::now();
  peer->SendByte(38);
  const TPeerFrame first = NextPollOf(*peer, 104);
  EXPECT_EQ(ReadU64(first.Payload), 0u);
  const TPeerFrame again = NextPollOf(*peer, 104);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, t.PollAnswer);
  EXPECT_EQ(ReadU64(again.Payload), 0u);
  const std::string path = dir.Path() + "txn.db";
  EXPECT_EQ(log.LinesWith("Poll of " + path + " unanswered by " + entry + " for 150 ms; polled again").size(), 1u);
  const TBytes records = TxnChain(0x5A17, 3);
  peer->Answer(again, records, 2);
  peer->Answer(first, records, 2);
  const TPeerFrame next = NextPollOf(*peer, 104);
  EXPECT_EQ(ReadU64(next.Payload), 3u);
  // A request behind the late answer: once it is answered, the late answer
  // has been handled.
  peer->SendFrame(99, 7, {});
  for (;;) {
    const TPeerFrame f = peer->ReadFrame();
    if (f.Code == 1 && f.ID == 7) break;
    if (!f.OneByte && f.Code >= 104 && f.Code <= 107) peer->Answer(f, {}, 2);
  }
  EXPECT_EQ(File("txn.db"), Text(records));
  client->Stop();
}

// An archiver that never answers: every poll is given up in its time and
// sent again, and the polls given up leave nothing in the link's table of
// requests (every answer's match would scan them).
TEST_F(NodeClientTest, GivenUpPollsLeaveNothingBehind) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  TNetTimeouts t = Fast();
  t.PollAnswer = 20ms;
  MakeClient(t).Start();
  auto peer = archiver.Accept();
  peer->SendByte(38);
  // Five rounds of the four chains, none answered.
  int polls = 0;
  while (polls < 20) {
    if (!peer->ReadFrame().OneByte) ++polls;
  }
  ASSERT_EQ(client->Connections().size(), 1u);
  EXPECT_LE(client->Connections().front()->PendingCount(), 4u);
  EXPECT_TRUE(WaitUntil([&] { return log.LinesWith("polled again").size() >= 16; }));
  client->Stop();
  EXPECT_FALSE(ShutdownTimeoutLogged());
}

// An archiver's large answer that trickles in: the node's room for it runs
// at most four times ahead of what has arrived, and is the whole payload only
// once half of it has come (an archiver that stalls holds little of the
// node's memory).
TEST_F(NodeClientTest, TrickledLargeAnswerHoldsAFewTimesWhatHasArrived) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  MakeClient().Start();
  auto peer = archiver.Accept();
  peer->SendByte(38);
  const TPeerFrame poll = NextPollOf(*peer, 104);
  const size_t want = MaxFramePayload;
  TBytes head = testing::PeerEncode(QuietResponse, poll.ID, {});
  for (int i = 0; i < 4; ++i) head[9 + size_t(i)] = uint8_t(want >> (8 * i));
  peer->Send(head);
  // A large payload is read once a quarter MiB waits in the socket: what is
  // left below that is not read until more comes.
  constexpr size_t kUnread = 256 * 1024;
  size_t sent = 0;
  for (size_t upTo : {size_t(1) << 20, size_t(6) << 20, size_t(17) << 20, size_t(40) << 20}) {
    SCOPED_TRACE(upTo);
    peer->Send(TBytes(upTo - sent, 0x33));
    sent = upTo;
    ASSERT_TRUE(WaitUntil([&] { return TNetLink::PayloadsInAll().Arrived + kUnread >= sent; }));
    // The room first: what has arrived by then covers it.
    const size_t room = TNetLink::PayloadsInAll().Room;
    const size_t arrived = TNetLink::PayloadsInAll().Arrived;
    EXPECT_GE(room, arrived);
    EXPECT_LE(room, 4 * arrived);
    if (2 * arrived < want) {
      EXPECT_LE(room, want / 2);
    }
  }
  client->Stop();
  EXPECT_TRUE(WaitUntil([] { return TNetLink::PayloadsInAll().Room == 0; }));
}

// An archiver that keeps its link alive (a stray frame now and then) but
// never answers a poll holds the role only until its first poll is given up:
// the role passes to an archiver that answers, which synchronises everything,
// and the silent one is kept alive with pings.
TEST_F(NodeClientTest, SilentHolderLosesTheRoleToAnArchiverThatAnswers) {
  TTestListener silentListener, honestListener;
  const std::string silentEntry = Entry(silentListener.Port());
  Nodes->AddNodeToPool(silentEntry);
  Nodes->AddNodeToPool(Entry(honestListener.Port()));
  TNetTimeouts t = Fast();
  t.PollAnswer = 400ms;
  t.BackoffBase = 50ms;
  MakeClient(t).Start();
  auto silent = silentListener.Accept();
  silent->SendByte(38);
  // The other archiver drops its first link before accepting it: whichever
  // link the role went to at start, the silent archiver holds it now.
  honestListener.Accept()->Close();
  TPeerFrame f;
  do {
    f = silent->ReadFrame();
  } while (f.OneByte);
  EXPECT_GE(f.Code, 104);
  TArchiverLink::TOptions options;
  options.Chains = {{104, MakeChain(104, 250)}, {105, MakeChain(105, 30)}, {106, MakeChain(106, 7)},
                    {107, MakeChain(107, 3)}};
  TArchiverLink& honest = Serve(honestListener, options);
  silent->SendFrame(2, 123456, B("stray"));
  EXPECT_TRUE(WaitUntil([&] {
    return File("txn.db") == Text(options.Chains[104]) && File("address.db") == Text(options.Chains[105]) &&
           File("validation.db") == Text(options.Chains[106]) && File("reward.db") == Text(options.Chains[107]);
  }));
  EXPECT_EQ(log.LinesWith("unanswered by " + silentEntry + " for 400 ms; another archiver polls now").size(), 1u);
  // Kept alive: a ping, and the next after each pong.
  bool pinged = false;
  for (int i = 0; i < 20 && !pinged; ++i) {
    const TPeerFrame g = silent->ReadFrame();
    pinged = g.OneByte && g.Code == 38;
  }
  EXPECT_TRUE(pinged);
  // Its polls went with the role: none is left waiting for an answer.
  for (const auto& c : client->Connections()) {
    if (c->GetFullAddress() == silentEntry) {
      EXPECT_EQ(c->PendingCount(), 0u);
    }
  }
  EXPECT_GT(honest.CountOf(104, false), 0);
  client->Stop();
  EXPECT_FALSE(ShutdownTimeoutLogged());
}

// A stop does not wait for answers to polls that may never come.
TEST_F(NodeClientTest, StopDoesNotWaitForUnansweredPolls) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  MakeClient(ShortTransfers()).Start();
  auto peer = archiver.Accept();
  peer->SendByte(38);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(peer->ReadFrame().OneByte);
  const auto begin = std::chrono::steady_clock::now();
  client->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_FALSE(ShutdownTimeoutLogged());
  EXPECT_TRUE(client->Connections().empty());
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(NodeClientTest, TransferTravelsOnAnAcceptedLinkAndReturnsTheAnswer) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  MakeClient().Start();
  TArchiverLink& link = Serve(archiver);
  ASSERT_TRUE(WaitUntil([&] { return link.CountOf(107, false) > 0; }));
  const TBytes txn = MakeChain(104, 1);
  EXPECT_EQ(client->DoRequestToArchiever(100, txn), TArchiverLink::TransferAnswer());
  bool seen = false;
  for (const auto& f : link.Seen()) seen = seen || (f.Code == 100 && f.Payload == txn);
  EXPECT_TRUE(seen);
  EXPECT_EQ(log.LinesWith("[my][100 ID ").size(), 1u);
  client->Stop();
}

TEST_F(NodeClientTest, WaitingTransferFailsAtOnceWhenItsLinkIsLost) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  MakeClient(ShortTransfers()).Start();
  TArchiverLink::TOptions options;
  options.AnswerTransfers = false;
  TArchiverLink& link = Serve(archiver, options);
  ASSERT_TRUE(WaitUntil([&] { return link.CountOf(107, false) > 0; }));
  auto transfer = std::async(std::launch::async, [&] { return client->DoRequestToArchiever(100, TBytes(336, 2)); });
  ASSERT_TRUE(WaitUntil([&] { return link.CountOf(100, false) == 1; }));
  link.CloseSoon();
  ASSERT_EQ(transfer.wait_for(kPeerWait), std::future_status::ready);
  EXPECT_THROW(transfer.get(), ESocketError);
}

TEST_F(NodeClientTest, StopWakesWaitingTransfersAndEndsWithoutTimeout) {
  TTestListener archiver;
  Nodes->AddNodeToPool(Entry(archiver.Port()));
  MakeClient(ShortTransfers()).Start();
  TArchiverLink::TOptions options;
  options.AnswerTransfers = false;
  TArchiverLink& link = Serve(archiver, options);
  ASSERT_TRUE(WaitUntil([&] { return link.CountOf(107, false) > 0; }));
  auto transfer = std::async(std::launch::async, [&] { return client->DoRequestToArchiever(100, TBytes(336, 2)); });
  ASSERT_TRUE(WaitUntil([&] { return link.CountOf(100, false) == 1; }));
  const auto begin = std::chrono::steady_clock::now();
  client->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  ASSERT_EQ(transfer.wait_for(kPeerWait), std::future_status::ready);
  EXPECT_THROW(transfer.get(), ESocketError);
  EXPECT_FALSE(ShutdownTimeoutLogged());
  EXPECT_TRUE(client->Connections().empty());
  EXPECT_TRUE(WaitUntil([&] { return link.Ended(); }));
}

}  // namespace
}  // namespace kelto
