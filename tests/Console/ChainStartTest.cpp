// The chain files at the node's start, through the real executable: a torn
// file is cut back to its last whole record and named on the console and in
// the log; the balance cache is replayed from "txn.db", so a transfer after a
// restart carries its parties' latest ids; and a write past the file-size
// limit fails and is rolled back instead of killing the node.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainTxn.h"
#include "Console/LoopbackArchiver.h"
#include "Console/ModuleInit.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "Web/HttpTestClient.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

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
  const TNodeFolder folder(QuietSettings());
  const std::string dir = folder.Home + "/";
  // Ten transactions and half of one, as a power cut during an append leaves them.
  std::string txns;
  for (int i = 0; i < 10; ++i) {
    TMemBlock<TTxn> t;
    t.Data.Amount = i;
    txns += Image(t);
  }
  WriteWholeFile(dir + "txn.db", txns + std::string(168, '\x5A'));
  WriteWholeFile(dir + "address.db", std::string(64 * 2 + 10, '\x11'));

  NodeProcess node(folder.Program, {}, dir, "", &network);
  ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output() << node.Errors();
  const std::string txnLine =
      "Chain file \"" + dir + "txn.db\" ended in part of a record: 168 bytes dropped.";
  const std::string addressLine =
      "Chain file \"" + dir + "address.db\" ended in part of a record: 10 bytes dropped.";
  // Both before the node says it runs.
  const std::string& out = node.Output();
  EXPECT_LT(out.find(addressLine + "\n" + txnLine + "\n"), out.find(kNodeRunning)) << out;
  EXPECT_EQ(fs::file_size(dir + "txn.db"), 10u * 336);
  EXPECT_EQ(ReadWholeFile(dir + "txn.db"), txns);
  EXPECT_EQ(fs::file_size(dir + "address.db"), 128u);
  const std::string log = TodaysLogs(dir);
  EXPECT_NE(log.find(txnLine), std::string::npos) << log;
  EXPECT_NE(log.find(addressLine), std::string::npos) << log;
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_EQ(node.Errors(), "");
}

// Keeps the 336 bytes of the transfer (100) the node sends and answers it
// with a hash; answers every chain poll with no records.
class TransferCatcher {
 public:
  TransferCatcher() : FArchiver([this](const TArchiverRequest& r) { return Answer(r); }) {}
  uint16_t Port() const { return FArchiver.Port(); }
  std::string Transfer() {
    std::lock_guard<std::mutex> lock(FLock);
    return FTransfer;
  }

 private:
  std::string Answer(const TArchiverRequest& r) {
    if (r.Code != 100) return TLoopbackArchiver::Frame('\x02', r.Id, "");
    {
      std::lock_guard<std::mutex> lock(FLock);
      FTransfer = r.Payload;
    }
    return TLoopbackArchiver::Frame('\x01', r.Id, '\x03' + std::string(32, '\xA5'));
  }

  std::mutex FLock;
  std::string FTransfer;
  TLoopbackArchiver FArchiver;  // last: it serves from its own thread once made
};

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
  const uint16_t http = 8917;
  const std::string receiverText = "0x00000000000000000000000000000000000000aa";

  // A first run makes a sender's keys.
  const TNodeFolder folder(QuietSettings(true, http));
  const std::string dir = folder.Home + "/";
  std::string keys;
  {
    NodeProcess node(folder.Program, {}, dir, "", &network);
    ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output();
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
  WriteWholeFile(dir + "txn.db", txns);
  std::string accounts;
  for (const TAddressBlock& a : {other, sender, receiver}) {
    TMemBlock<TAccount> acc;
    acc.Data.Address = a;
    const TBytes b = acc.ToBytes();
    accounts += std::string(b.begin(), b.end());
  }
  WriteWholeFile(dir + "address.db", accounts);

  const auto catcher = network.Run([] { return std::make_unique<TransferCatcher>(); });
  WriteWholeFile(dir + "settings.ini", ArchiverSettings(catcher->Port(), http));
  NodeProcess node(folder.Program, {}, dir, "", &network);
  ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output();
  // A transfer goes to an archiver that has accepted the node.
  ASSERT_TRUE(node.WaitForLine("Connected to 127.0.0.1:" + std::to_string(catcher->Port()))) << node.Output();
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
