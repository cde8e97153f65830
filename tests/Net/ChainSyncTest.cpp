// The chain synchronisation's pieces without a network: poll payloads, the
// handling of one answer against real chain files and the balance cache, and
// the single-holder role.
#include "Net/NetChainSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>
#include <memory>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "Net/NetClientConnection.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"

namespace kelto {
namespace {

using testing::ReadWholeFile;
using testing::TTempFolder;
using testing::WriteWholeFile;

// Looks a chain up by its code through SyncChainIndex; the tests pass only the four codes the sync
// polls.
const TChainInfo& Chain(uint8_t code) { return SyncChains()[static_cast<size_t>(SyncChainIndex(code))]; }

// A transaction record from a sender of its own (tag) to another address.
TBytes TxnRecord(uint8_t tag, int64_t amount) {
  // Sender bytes all equal tag and receiver bytes all equal tag^0x80, so the two never coincide
  // and SenderOf(tag) names the sender the cache indexes; each record takes 336 bytes, the size
  // the txn file checks below rely on.
  TMemBlock<TTxn> t;
  t.Data.TxnType = txSend;
  t.Data.Sender.Address.Data.fill(tag);
  t.Data.Receiver.Address.Data.fill(static_cast<uint8_t>(tag ^ 0x80));
  t.Data.Amount = amount;
  return t.ToBytes();
}

TAddressBlock SenderOf(uint8_t tag) {
  TAddressBlock a;
  a.Data.fill(tag);
  return a;
}

TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class ChainSyncTest : public ::testing::Test {
 protected:
  // The program path is set before InitChainData so the chain files resolve inside the temporary
  // folder, e.g. txn.db as dir.Path() + "txn.db", keeping each test's chain data apart.
  void SetUp() override {
    SetProgramPath((dir.Path() + "kelto").c_str());
    InitChainData();
  }
  std::string Path(const char* name) const { return dir.Path() + name; }
  static uint64_t FileRecords(const TChainInfo& c) {
    return std::filesystem::file_size(*c.File) / c.RecordSize;
  }

  TTempFolder dir;
};

TEST_F(ChainSyncTest, ChainsArePolledInTheirFixedOrder) {
  std::vector<uint8_t> codes;
  for (const auto& c : SyncChains()) codes.push_back(c.Code);
  EXPECT_EQ(codes, (std::vector<uint8_t>{107, 104, 105, 106}));
  EXPECT_EQ(SyncChainIndex(104), 1);
  EXPECT_EQ(SyncChainIndex(100), -1);
  EXPECT_EQ(*Chain(104).File, Path("txn.db"));
  EXPECT_EQ(*Chain(105).File, Path("address.db"));
  EXPECT_EQ(*Chain(106).File, Path("validation.db"));
  EXPECT_EQ(*Chain(107).File, Path("reward.db"));
}

// The payload is the record count as eight little-endian bytes: 64*258 bytes of address records
// give 258 = 0x0102, sent as {2, 1, 0, ...}. A missing file counts as zero; a file that is no
// whole number of records (207 bytes against 208-byte validation records) throws.
TEST_F(ChainSyncTest, PollPayloadIsTheRecordCountLittleEndian) {
  EXPECT_EQ(GetBlocksCountBytes(Chain(105)), TBytes(8, 0));
  WriteWholeFile(Path("address.db"), std::string(64 * 258, 'a'));
  uint64_t count = 0;
  EXPECT_EQ(GetBlocksCountBytes(Chain(105), &count), (TBytes{2, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(count, 258u);
  std::filesystem::remove(Path("reward.db"));
  EXPECT_EQ(GetBlocksCountBytes(Chain(107)), TBytes(8, 0));
  WriteWholeFile(Path("validation.db"), std::string(207, 'v'));
  EXPECT_THROW(GetBlocksCountBytes(Chain(106)), Exception);
}

// Ten zero records already in txn.db make the answer asked from 10 land at indexes 10, 11 and 12:
// sender 0x51 owns 10 and 12, so its last id is 12, 0x52 owns 11, and the count's low byte becomes
// 13.
TEST_F(ChainSyncTest, TransactionsAreAppendedAndCachedUnderTheirNewIndexes) {
  WriteWholeFile(Path("txn.db"), std::string(336 * 10, '\0'));
  const TBytes answer = Concat({TxnRecord(0x51, 5), TxnRecord(0x52, 6), TxnRecord(0x51, 7)});
  std::string error;
  ASSERT_EQ(ApplyChainAnswer(Chain(104), 10, answer, error), TChainAnswer::Applied) << error;
  const std::string file = ReadWholeFile(Path("txn.db"));
  ASSERT_EQ(file.size(), 336u * 13);
  EXPECT_EQ(TBytes(file.begin() + 336 * 10, file.end()), answer);
  EXPECT_EQ(DataCache->GetLastTxId(SenderOf(0x51)), 12u);
  EXPECT_EQ(DataCache->GetLastTxId(SenderOf(0x52)), 11u);
  EXPECT_EQ(GetBlocksCountBytes(Chain(104))[0], 13);
}

// Each case starts from three 64-byte reward records. An empty answer is Applied with nothing
// added; a payload starting with byte 4 and a 63-byte payload are Refused with an error text; an
// answer to a poll from 2 while the file holds 3 is Misplaced.
TEST_F(ChainSyncTest, AnswersThatCannotBeAppendedLeaveTheFileAlone) {
  const std::string start(64 * 3, 'r');
  const struct {
    const char* name;
    uint64_t askedFrom;
    TBytes payload;
    TChainAnswer expected;
  } cases[] = {
      {"empty answer", 3, {}, TChainAnswer::Applied},
      {"archiver's error answer", 3, Concat({{4}, TBytes{'R', 'a', 'n', 'g', 'e'}}), TChainAnswer::Refused},
      {"one byte short of a record", 3, TBytes(63, 1), TChainAnswer::Refused},
      {"asked from another count", 2, TBytes(64, 1), TChainAnswer::Misplaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(Path("reward.db"), start);
    std::string error;
    EXPECT_EQ(ApplyChainAnswer(Chain(107), c.askedFrom, c.payload, error), c.expected);
    EXPECT_EQ(ReadWholeFile(Path("reward.db")), start);
    if (c.expected == TChainAnswer::Refused) {
      EXPECT_FALSE(error.empty());
    }
  }
}

// 213 bytes are one 208-byte validation record plus five stray bytes. The answer from 1 matches
// the whole-record count, yet the leftover fails the local check with an assertion message and
// nothing is appended; the address chain still takes a 64-byte answer from 0.
TEST_F(ChainSyncTest, DamagedLocalFileStopsOnlyThatAnswer) {
  WriteWholeFile(Path("validation.db"), std::string(208 + 5, 'v'));
  std::string error;
  EXPECT_EQ(ApplyChainAnswer(Chain(106), 1, TBytes(208, 2), error), TChainAnswer::LocalFailure);
  EXPECT_NE(error.find("Assertion failure"), std::string::npos) << error;
  EXPECT_EQ(std::filesystem::file_size(Path("validation.db")), 208u + 5);
  // Another chain is unaffected.
  EXPECT_EQ(ApplyChainAnswer(Chain(105), 0, TBytes(64, 3), error), TChainAnswer::Applied);
  EXPECT_EQ(std::filesystem::file_size(Path("address.db")), 64u);
}

// The middle record's amount is -5. All three records reach the file, but the cache knows no
// transaction of 0x62 (UINT64_MAX), while 0x63 still gets index 2, so the refused record does not
// stop the rest.
TEST_F(ChainSyncTest, TransactionTheCacheRefusesIsSkippedAndTheRestApplied) {
  const TBytes answer = Concat({TxnRecord(0x61, 1), TxnRecord(0x62, -5), TxnRecord(0x63, 2)});
  std::string error;
  ASSERT_EQ(ApplyChainAnswer(Chain(104), 0, answer, error), TChainAnswer::Applied) << error;
  EXPECT_EQ(std::filesystem::file_size(Path("txn.db")), 336u * 3);
  EXPECT_EQ(DataCache->GetLastTxId(SenderOf(0x61)), 0u);
  EXPECT_EQ(DataCache->GetLastTxId(SenderOf(0x62)), UINT64_MAX);
  EXPECT_EQ(DataCache->GetLastTxId(SenderOf(0x63)), 2u);
}

// The pointer is taken before the move so the test can tell the same buffer, not a copy, comes
// back. Given in the sixth slot, the memory returns before the outcome, whose next position is 0 +
// 2 records; overwriting it with 0xEE must leave the cache's answers unchanged.
TEST_F(ChainSyncTest, AnAnswerWhoseMemoryIsWantedBackIsReadBackFromTheFile) {
  const TBytes answer = Concat({TxnRecord(0x71, 1), TxnRecord(0x72, 2)});
  TBytes sent = answer;
  const uint8_t* memory = sent.data();
  std::vector<std::string> order;
  TBytes room;
  std::string error;
  ASSERT_EQ(ApplyChainAnswer(
                Chain(104), 0, std::move(sent), error,
                [&](TChainAnswer, uint64_t ANext, const std::string&) {
                  order.push_back("outcome, next from " + std::to_string(ANext));
                },
                [&](TBytes ARoom) {
                  order.push_back("memory back");
                  room = std::move(ARoom);
                }),
            TChainAnswer::Applied)
      << error;
  // The memory is back before the next poll may leave, and its bytes are free
  // to be overwritten: the cache reads the file.
  EXPECT_EQ(order, (std::vector<std::string>{"memory back", "outcome, next from 2"}));
  EXPECT_EQ(room.data(), memory);
  std::fill(room.begin(), room.end(), 0xEE);
  EXPECT_EQ(DataCache->GetLastTxId(SenderOf(0x71)), 0u);
  EXPECT_EQ(DataCache->GetLastTxId(SenderOf(0x72)), 1u);
}

// Here the return callback sits in the seventh slot with the sixth empty, and the bytes come back
// only after a cache read has taken them, later than the outcome.
TEST_F(ChainSyncTest, AnAnswerTheCacheTakesComesBackOnceTheCacheHoldsIt) {
  std::vector<std::string> order;
  TBytes room;
  const auto outcome = [&](TChainAnswer, uint64_t ANext, const std::string&) {
    order.push_back("outcome, next from " + std::to_string(ANext));
  };
  const auto back = [&](TBytes ARoom) {
    order.push_back("memory back");
    room = std::move(ARoom);
  };
  TBytes sent = Concat({TxnRecord(0x74, 1), TxnRecord(0x75, 2)});
  const uint8_t* memory = sent.data();
  std::string error;
  ASSERT_EQ(ApplyChainAnswer(Chain(104), 0, std::move(sent), error, outcome, {}, back), TChainAnswer::Applied)
      << error;
  // The next poll may leave while the cache still needs the bytes.
  EXPECT_EQ(order, (std::vector<std::string>{"outcome, next from 2"}));
  // A read of the cache feeds it, and the memory comes back.
  EXPECT_EQ(DataCache->GetLastTxId(SenderOf(0x75)), 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"outcome, next from 2", "memory back"}));
  EXPECT_EQ(room.data(), memory);

  // An answer that never reaches the cache gives its memory back at once.
  order.clear();
  // 100 bytes are no whole 336-byte record, so the answer is Refused; the buffer returns first and
  // the outcome reports next position 0 rather than the 2 it was asked from.
  sent = TBytes(100, 4);
  memory = sent.data();
  EXPECT_EQ(ApplyChainAnswer(Chain(104), 2, std::move(sent), error, outcome, {}, back), TChainAnswer::Refused);
  EXPECT_EQ(order, (std::vector<std::string>{"memory back", "outcome, next from 0"}));
  EXPECT_EQ(room.data(), memory);
}

TEST_F(ChainSyncTest, AFailedAppendHoldsNoReaderOfTheCacheBack) {
  // Counted as empty, then refused as no regular file when appended to.
  std::filesystem::remove(Path("txn.db"));
  std::filesystem::create_directory(Path("txn.db"));
  std::string error;
  EXPECT_EQ(ApplyChainAnswer(Chain(104), 0, TxnRecord(0x73, 1), error), TChainAnswer::LocalFailure);
  EXPECT_FALSE(error.empty());
  // The read runs on its own thread so a read held back shows as a timeout failure instead of a
  // stuck test body; a future from std::async still waits for its thread when destroyed, so such a
  // read would also stall the test at scope end.
  auto reader = std::async(std::launch::async, [] { return DataCache->GetLastTxId(SenderOf(0x73)); });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), UINT64_MAX);
}

// The role starts closed: Grant gives 0 until OpenWith hands out the first nonzero epoch. While
// one link holds it, Grant and OpenWith for another give 0, that link's EpochOf is 0 and its
// Revoke fails; the holder's Revoke succeeds only once.
TEST(SyncRole, OneHolderAtATimeAndStaleEpochsNeverRun) {
  // Two links that never connect: the role only tells its holders apart.
  TNetRuntime runtime;
  const auto shared = std::make_shared<TClientShared>();
  const auto linkA = std::make_shared<TClientConnection>(runtime, shared, "127.0.0.1", 1);
  const auto linkB = std::make_shared<TClientConnection>(runtime, shared, "127.0.0.1", 2);
  const TClientConnection* a = linkA.get();
  const TClientConnection* b = linkB.get();
  TSyncRole role;
  EXPECT_EQ(role.Grant(a), 0u) << "closed until the start-up choice";
  const uint64_t ea = role.OpenWith(a);
  EXPECT_NE(ea, 0u);
  EXPECT_EQ(role.Grant(b), 0u) << "held";
  EXPECT_EQ(role.OpenWith(b), 0u) << "held";
  EXPECT_EQ(role.EpochOf(a), ea);
  EXPECT_EQ(role.EpochOf(b), 0u);
  EXPECT_FALSE(role.Revoke(b));
  bool ran = false;
  EXPECT_TRUE(role.RunIfCurrent(a, ea, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(role.Revoke(a));
  EXPECT_FALSE(role.Revoke(a));
  const uint64_t eb = role.Grant(b);
  EXPECT_NE(eb, 0u);
  ran = false;
  EXPECT_FALSE(role.RunIfCurrent(a, ea, [&] { ran = true; }));
  // RunIfCurrent needs the current holder together with its current epoch: b holds the role now,
  // but with a's old epoch nothing runs.
  EXPECT_FALSE(role.RunIfCurrent(b, ea, [&] { ran = true; }));
  EXPECT_FALSE(ran);
  // Given back to the first holder: its old epoch stays stale.
  EXPECT_TRUE(role.Revoke(b));
  const uint64_t ea2 = role.Grant(a);
  EXPECT_NE(ea2, ea);
  EXPECT_FALSE(role.RunIfCurrent(a, ea, [&] { ran = true; }));
  EXPECT_TRUE(role.RunIfCurrent(a, ea2, [&] { ran = true; }));
}

}  // namespace
}  // namespace kelto
