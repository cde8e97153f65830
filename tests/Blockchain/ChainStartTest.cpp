// The chain data's start: torn files mended, "txn.db" replayed into the
// balance cache, and the index of "address.db" answering as a scan would,
// through the node's own appends and changes behind its back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainAddressIndex.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainReward.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"
#include "Blockchain/TxnMaker.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"

namespace kelto {
namespace {

using testing::ReadWholeFile;
using testing::TTempFolder;
using testing::WriteWholeFile;

using testing::kNone;
using testing::Tx;

TAddressBlock Addr(uint8_t tag, uint8_t last = 0) {
  TAddressBlock a;
  a.Data.fill(tag);
  a.Data[19] = last;
  return a;
}

std::string Image(const TMemBlock<TTxn>& t) {
  const TBytes b = t.ToBytes();
  return std::string(b.begin(), b.end());
}

std::string AccountImage(const TAddressBlock& a) {
  TMemBlock<TAccount> acc;
  acc.Data.TxId = kNone;
  acc.Data.Address = a;
  const TBytes b = acc.ToBytes();
  return std::string(b.begin(), b.end());
}

class ChainStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramPath((dir.Path() + "kelto").c_str());
    InitChainData();
  }
  void Start() {
    TChainStartOutput out;
    out.Console = [this](const std::string& s) { console.push_back(s); };
    out.Log = [this](const std::string& s) { log.push_back(s); };
    StartChainData(out);
  }

  TTempFolder dir;
  std::vector<std::string> console, log;
};

// The cache after a start holds what it held when the node that appended
// the transactions stopped: the same answers as one fed live, nothing twice.
TEST_F(ChainStartTest, ReplayMakesTheCacheTrueAfterARestart) {
  const TAddressBlock a = Addr(1), b = Addr(2), c = Addr(3);
  const std::vector<TMemBlock<TTxn>> txns = {
      Tx(txSend, c, a, 1000, 0, 0),   Tx(txSend, a, b, 300, 0, 10), Tx(txStake, a, a, 200, 0, 5),
      Tx(txSend, a, b, -1, 0, 0),  // refused, as it was when it arrived
      Tx(txSend, b, c, 7, 9, 1),      Tx(txUnStake, a, a, 50, 0, 0),
  };
  std::string file;
  TDataCahe live;
  for (size_t i = 0; i < txns.size(); ++i) {
    file += Image(txns[i]);
    try {
      live.UpdateCache(txns[i], i);
    } catch (const ERangeError&) {
    }
  }
  WriteWholeFile(TTxn::Filename, file);
  DataCache->UpdateCache(a, cdnIncBalance, 5, 0);  // left from before: the replay starts afresh
  Start();
  Start();  // a second start replays again, it does not add up
  for (const TAddressBlock& x : {a, b, c, Addr(4)}) {
    EXPECT_EQ(DataCache->GetLastTxId(x), live.GetLastTxId(x));
    EXPECT_EQ(DataCache->GetStakeBalance(x), live.GetStakeBalance(x));
  }
  EXPECT_EQ(DataCache->GetLastTxId(a), 5u);
  EXPECT_EQ(DataCache->GetLastTxId(b), 4u);
  EXPECT_EQ(DataCache->GetLastTxId(Addr(4)), kNone);
  EXPECT_EQ(DataCache->GetTokenBalance(a, 0), 1000u - 300 - 10 - 5 - 150);
  EXPECT_EQ(DataCache->GetStakeBalance(a), 150u);
  EXPECT_EQ(DataCache->GetTokenBalance(c, 9), 7u);
  EXPECT_EQ(DataCache->Stats().Entries, live.Stats().Entries);
  // The refused transaction is logged, as the chain synchronisation logs it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("Balance cache skipped transaction 3: Range check error", 0), 0u) << log[0];
  EXPECT_TRUE(console.empty());  // short, whole: nothing to say
}

// Each chain file ending in part of a record is cut back to its last whole
// one and named with the bytes dropped, on the console and in the log; whole
// files are left alone. The chains then count, read and append as usual.
TEST_F(ChainStartTest, TornFilesAreCutBackToTheirLastWholeRecord) {
  const std::string txns = Image(Tx(txSend, Addr(1), Addr(2), 5, 0, 0)) + Image(Tx(txSend, Addr(2), Addr(1), 2, 0, 0));
  WriteWholeFile(TTxn::Filename, txns + std::string(168, 'x'));
  WriteWholeFile(TAccount::Filename, AccountImage(Addr(7)) + std::string(63, 'y'));
  WriteWholeFile(TValidation::FileName, std::string(208 * 3, 'v'));
  WriteWholeFile(TReward::FileName, std::string(1, 'r'));
  Start();
  const std::vector<std::string> expected = {
      "Chain file \"" + TAccount::Filename + "\" ended in part of a record: 63 bytes dropped.",
      "Chain file \"" + TReward::FileName + "\" ended in part of a record: 1 bytes dropped.",
      "Chain file \"" + TTxn::Filename + "\" ended in part of a record: 168 bytes dropped.",
  };
  EXPECT_EQ(console, expected);
  EXPECT_EQ(log, expected);
  EXPECT_EQ(ReadWholeFile(TTxn::Filename), txns);
  EXPECT_EQ(ReadWholeFile(TAccount::Filename), AccountImage(Addr(7)));
  EXPECT_EQ(ReadWholeFile(TValidation::FileName), std::string(208 * 3, 'v'));
  EXPECT_EQ(ReadWholeFile(TReward::FileName), "");
  EXPECT_EQ(DataCache->GetLastTxId(Addr(1)), 1u);
  EXPECT_EQ(TAccount::GetAddressId(Addr(7)), 0u);
  TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, Tx(txSend, Addr(1), Addr(2), 1, 0, 0).ToBytes());
  EXPECT_EQ(TTxn::NextId(), 3u);
  // Mended once, the next start has nothing to say.
  console.clear();
  log.clear();
  Start();
  EXPECT_TRUE(console.empty());
  EXPECT_TRUE(log.empty());
}

// A file another process holds (a node already running in this folder, which
// may be appending to it right now) is never cut.
TEST_F(ChainStartTest, AFileAnotherNodeHoldsIsLeftAsItIs) {
  const std::string torn = std::string(336, 't') + "half";
  WriteWholeFile(TTxn::Filename, torn);
  const int other = ::open(TTxn::Filename.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(MendChainFile(TTxn::Filename, sizeof(TTxn)), 0u);
  EXPECT_EQ(ReadWholeFile(TTxn::Filename), torn);
  ::close(other);
  EXPECT_EQ(MendChainFile(TTxn::Filename, sizeof(TTxn)), 4u);
  EXPECT_EQ(ReadWholeFile(TTxn::Filename), std::string(336, 't'));
}

// The index answers what a scan of the file answers, for every address and
// one absent, through appends by the node, a rewrite and a removal behind its
// back, and copies of one address (the first wins).
TEST_F(ChainStartTest, AccountIdsFromTheIndexMatchAScan) {
  std::vector<TAddressBlock> known;
  const auto expectLikeAScan = [&](const char* when) {
    SCOPED_TRACE(when);
    const std::string file = ReadWholeFile(TAccount::Filename);
    std::map<std::string, uint64_t> firstOf;  // what a scan from the start finds
    for (size_t i = 0; i * 64 < file.size(); ++i) firstOf.emplace(file.substr(i * 64 + 8, 20), i);
    for (const TAddressBlock& a : known) {
      const auto it = firstOf.find(std::string(a.Data.begin(), a.Data.end()));
      ASSERT_EQ(TAccount::GetAddressId(a), it == firstOf.end() ? kNone : it->second);
    }
    EXPECT_EQ(TAccount::GetAddressId(Addr(0xEE, 0xEE)), kNone);
  };
  std::string file;
  for (int i = 0; i < 3000; ++i) {
    known.push_back(Addr(static_cast<uint8_t>(i % 61), static_cast<uint8_t>(i % 97)));
    file += AccountImage(known.back());
  }
  WriteWholeFile(TAccount::Filename, file);
  Start();
  expectLikeAScan("at start");
  size_t accounts = 0, bytes = 0;
  AccountIndexSize(accounts, bytes);
  EXPECT_EQ(accounts, 3000u);

  // The node's own appends, each seen by the next look-up.
  for (int i = 0; i < 250; ++i) {
    known.push_back(Addr(0x80, static_cast<uint8_t>(i)));
    const std::string image = AccountImage(known.back());
    TMemBlock<TAccount>::ByteArrayToFile(TAccount::Filename, TBytes(image.begin(), image.end()));
    ASSERT_EQ(TAccount::GetAddressId(known.back()), 3000u + static_cast<uint64_t>(i)) << i;
  }
  expectLikeAScan("after appends");

  // Rewritten behind the node's back, shorter and in another order.
  std::reverse(known.begin(), known.end());
  known.resize(100);
  file.clear();
  for (const TAddressBlock& a : known) file += AccountImage(a);
  WriteWholeFile(TAccount::Filename, file);
  expectLikeAScan("after a rewrite");

  std::filesystem::remove(TAccount::Filename);
  EXPECT_EQ(TAccount::GetAddressId(known[0]), kNone);
}

// The index follows the appends to the file it read through both record-file
// appends, before any look-up could read the file again; once it has read
// another file, the appends to the first no longer reach it.
TEST_F(ChainStartTest, AppendsThroughTheRecordFileOperationsReachTheIndex) {
  const auto indexed = [] {
    size_t accounts = 0, bytes = 0;
    AccountIndexSize(accounts, bytes);
    return accounts;
  };
  const auto account = [](uint8_t tag) {
    const std::string image = AccountImage(Addr(tag));
    return TBytes(image.begin(), image.end());
  };
  WriteWholeFile(TAccount::Filename, AccountImage(Addr(1)));
  Start();
  ASSERT_EQ(indexed(), 1u);
  TMemBlock<TAccount>::ByteArrayToFile(TAccount::Filename, account(2));
  EXPECT_EQ(indexed(), 2u);
  blockdata::ByteArrayToFileKeptOpen(TAccount::Filename, account(3), sizeof(TAccount));
  EXPECT_EQ(indexed(), 3u);
  TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, Tx(txSend, Addr(4), Addr(5), 1, 0, 0).ToBytes());
  EXPECT_EQ(indexed(), 3u);
  EXPECT_EQ(TAccount::GetAddressId(Addr(3)), 2u);

  const std::string first = TAccount::Filename;
  TTempFolder other;
  SetProgramPath((other.Path() + "kelto").c_str());
  InitChainData();
  Start();
  ASSERT_EQ(indexed(), 0u);
  TMemBlock<TAccount>::ByteArrayToFile(first, account(6));
  EXPECT_EQ(indexed(), 0u);
  TMemBlock<TAccount>::ByteArrayToFile(TAccount::Filename, account(7));
  EXPECT_EQ(indexed(), 1u);
  EXPECT_EQ(TAccount::GetAddressId(Addr(7)), 0u);
  EXPECT_EQ(TAccount::GetAddressId(Addr(6)), kNone);
}

}  // namespace
}  // namespace kelto
