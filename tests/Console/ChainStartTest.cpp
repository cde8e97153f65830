// The chain files at the node's start, through the real executable: a torn
// file is cut back to its last whole record and named on the console and in
// the log; the balance cache is replayed from "txn.db", so a transfer after a
// restart carries its parties' latest ids; and a write past the file-size
// limit fails and is rolled back instead of killing the node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainTxn.h"
#include "Console/ModuleInit.h"
#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "Web/HttpTestClient.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

const char kRunning[] = "Lite node is running. Press Ctrl-C to stop.";

std::string TodaysLogs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir + "logs", ec)) all += ReadWholeFile(e.path().string());
  return all;
}

std::string Image(const TMemBlock<TTxn>& t) {
  const TBytes b = t.ToBytes();
  return std::string(b.begin(), b.end());
}

TEST(ChainFilesAtStart, ATornFileIsCutBackAndNamed) {
  TPrivateNetwork network;
  NEED_PRIVATE_NETWORK(network.Available());
  TTempFolder tmp;
  const std::string program = LinkNodeInto(tmp.Path());
  WriteWholeFile(tmp.Path() + "settings.ini", QuietSettings());
  // Ten transactions and half of one, as a power cut during an append leaves them.
  std::string txns;
  for (int i = 0; i < 10; ++i) {
    TMemBlock<TTxn> t;
    t.Data.Amount = i;
    txns += Image(t);
  }
  WriteWholeFile(tmp.Path() + "txn.db", txns + std::string(168, '\x5A'));
  WriteWholeFile(tmp.Path() + "address.db", std::string(64 * 2 + 10, '\x11'));

  NodeProcess node(program, {}, tmp.Path(), "", &network);
  ASSERT_TRUE(node.WaitForLine(kRunning)) << node.Output() << node.Errors();
  const std::string txnLine =
      "Chain file \"" + tmp.Path() + "txn.db\" ended in part of a record: 168 bytes dropped.";
  const std::string addressLine =
      "Chain file \"" + tmp.Path() + "address.db\" ended in part of a record: 10 bytes dropped.";
  // Both before the node says it runs.
  const std::string& out = node.Output();
  EXPECT_LT(out.find(addressLine + "\n" + txnLine + "\n"), out.find(kRunning)) << out;
  EXPECT_EQ(fs::file_size(tmp.Path() + "txn.db"), 10u * 336);
  EXPECT_EQ(ReadWholeFile(tmp.Path() + "txn.db"), txns);
  EXPECT_EQ(fs::file_size(tmp.Path() + "address.db"), 128u);
  const std::string log = TodaysLogs(tmp.Path());
  EXPECT_NE(log.find(txnLine), std::string::npos) << log;
  EXPECT_NE(log.find(addressLine), std::string::npos) << log;
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_EQ(node.Errors(), "");
}

// Accepts one node and serves it from its own thread: accepts its key (38),
// answers 38 with 39, every chain poll with no records, and a transfer (100)
// with a hash, keeping the transfer's 336 bytes.
class TransferCatcher {
 public:
  TransferCatcher() {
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
  ~TransferCatcher() {
    FStop = true;
    FThread.join();
    close(FListen);
  }
  uint16_t Port() const { return FPort; }
  std::string Transfer() {
    std::lock_guard<std::mutex> lock(FLock);
    return FTransfer;
  }

 private:
  bool ReadExact(int fd, char* buf, size_t n) {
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
  static void Send(int fd, const std::string& s) {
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
    Send(fd, std::string(1, '\x26'));
    for (;;) {
      char code;
      if (!ReadExact(fd, &code, 1)) break;
      if (code == 38) {
        Send(fd, std::string(1, '\x27'));
        continue;
      }
      char head[12];
      if (!ReadExact(fd, head, 12)) break;
      const uint32_t length = static_cast<uint8_t>(head[8]) | static_cast<uint8_t>(head[9]) << 8 |
                              static_cast<uint8_t>(head[10]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(head[11])) << 24;
      std::string payload(length, '\0');
      if (length && !ReadExact(fd, payload.data(), length)) break;
      std::string frame(1, '\x02');
      frame.append(head, 8);
      if (code == 100) {
        {
          std::lock_guard<std::mutex> lock(FLock);
          FTransfer = payload;
        }
        frame[0] = '\x01';
        frame += std::string("\x21\0\0\0", 4) + '\x03' + std::string(32, '\xA5');
      } else {
        frame += std::string(4, '\0');
      }
      Send(fd, frame);
    }
    close(fd);
  }

  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::string FTransfer;
  std::thread FThread;
};

std::string Settings(uint16_t archiver, uint16_t http) {
  return "[connections]\nlisten_to=127.0.0.1:0\nnodes=[127.0.0.1:" + std::to_string(archiver) +
         "]\n\n[http]\nenabled=True\nport=" + std::to_string(http) + "\n";
}

uint64_t U64At(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s.at(at + static_cast<size_t>(i)));
  return v;
}

// A node restarted over a chain on disk builds a transfer from what the chain
// says: the latest transaction of either party (FromBlock) and their account
// ids, as an archiver receives them.
TEST(ChainFilesAtStart, ATransferAfterARestartCarriesItsPartiesLatestIds) {
  TPrivateNetwork network;
  NEED_PRIVATE_NETWORK(network.Available());
  TTempFolder tmp;
  const std::string program = LinkNodeInto(tmp.Path());
  const uint16_t http = 8917;
  const std::string receiverText = "0x00000000000000000000000000000000000000aa";

  // A first run makes a sender's keys.
  WriteWholeFile(tmp.Path() + "settings.ini", QuietSettings(true, http));
  std::string keys;
  {
    NodeProcess node(program, {}, tmp.Path(), "", &network);
    ASSERT_TRUE(node.WaitForLine(kRunning)) << node.Output();
    const THttpAnswer made = network.Run([&] { return Exchange(http, "GET", "/keys/new"); });
    ASSERT_EQ(made.Status, 200) << made.Raw;
    keys = made.Body;
    node.Signal(SIGTERM);
    ASSERT_EQ(node.Wait(), 0);
  }
  const auto field = [&](const std::string& name) {
    const size_t at = keys.find("\"" + name + "\":\"") + name.size() + 4;
    return keys.substr(at, keys.find('"', at) - at);
  };
  const TAddressBlock sender = TAddressBlock::FromHex(field("address"));
  const TAddressBlock receiver = TAddressBlock::FromHex(receiverText);
  TAddressBlock other;
  other.Data.fill(0x33);

  // Meanwhile the chain grew: the sender's latest transaction is 3, the
  // receiver's 5; the sender's account is record 1, the receiver's 2.
  std::string txns;
  const TAddressBlock parties[][2] = {{other, sender}, {sender, other}, {other, other}, {other, sender},
                                      {other, other},  {other, receiver}, {other, other}};
  for (const auto& p : parties) {
    TMemBlock<TTxn> t;
    t.Data.Sender.Address = p[0];
    t.Data.Receiver.Address = p[1];
    t.Data.Amount = 1;
    txns += Image(t);
  }
  WriteWholeFile(tmp.Path() + "txn.db", txns);
  std::string accounts;
  for (const TAddressBlock& a : {other, sender, receiver}) {
    TMemBlock<TAccount> acc;
    acc.Data.Address = a;
    const TBytes b = acc.ToBytes();
    accounts += std::string(b.begin(), b.end());
  }
  WriteWholeFile(tmp.Path() + "address.db", accounts);

  const auto catcher = network.Run([] { return std::make_unique<TransferCatcher>(); });
  WriteWholeFile(tmp.Path() + "settings.ini", Settings(catcher->Port(), http));
  NodeProcess node(program, {}, tmp.Path(), "", &network);
  ASSERT_TRUE(node.WaitForLine(kRunning)) << node.Output();
  const std::string body = R"({"from":")" + field("address") + R"(","to":")" + receiverText +
                           R"(","amount":5,"private_key":")" + field("private_key") + R"(","public_key":")" +
                           field("public_key") + R"("})";
  const THttpAnswer sent = network.Run([&] { return Exchange(http, "POST", "/tokens/transfer", body); });
  EXPECT_EQ(sent.Status, 200) << sent.Raw;
  const std::string transfer = catcher->Transfer();
  ASSERT_EQ(transfer.size(), 336u);
  EXPECT_EQ(U64At(transfer, 16 + 24), 1u);  // Sender.AddressId
  EXPECT_EQ(U64At(transfer, 16 + 32), 3u);  // Sender.FromBlock
  EXPECT_EQ(U64At(transfer, 128 + 24), 2u);  // Receiver.AddressId
  EXPECT_EQ(U64At(transfer, 128 + 32), 5u);  // Receiver.FromBlock
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

// With a file-size limit between a chain file's size and the size an append
// would give it, the append fails and leaves the file whole: the module
// start-up ignores SIGXFSZ, whose default action would end the process
// between the write and its rollback. Runs in a child of its own.
TEST(ChainFilesAtStart, AWritePastTheFileSizeLimitIsRolledBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TTempFolder tmp;
  WriteWholeFile(tmp.Path() + "txn.db", std::string(336, 'a'));
  EXPECT_EXIT(
      {
        SetProgramPath((tmp.Path() + "kelto").c_str());
        InitModules();
        rlimit limited{};
        ::getrlimit(RLIMIT_FSIZE, &limited);
        limited.rlim_cur = 500;
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) _exit(3);
        try {
          TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, TBytes(672, 'b'));
          _exit(4);
        } catch (const EStreamError&) {
        }
        _exit(TMemBlock<TTxn>::RecordsCount(TTxn::Filename) == 1 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadWholeFile(tmp.Path() + "txn.db"), std::string(336, 'a'));
}

}  // namespace
}  // namespace kelto::testing
