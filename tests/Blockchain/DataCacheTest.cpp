#include "Blockchain/BlockChainDataCache.h"

#include <gtest/gtest.h>

#include "ExpectThrow.h"

#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"

namespace kelto {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

TAddressBlock Addr(uint8_t tag) {
  TAddressBlock a;
  a.Data.fill(tag);
  a.Data[0] = 0xAB;  // hex letters, to show the key is upper case
  return a;
}

TMemBlock<TTxn> Tx(TTxnType type, const TAddressBlock& from, const TAddressBlock& to, int64_t amount,
                   int32_t token, int64_t fee, int32_t feeToken = 0) {
  TMemBlock<TTxn> t;
  t.Data.TxnType = type;
  t.Data.Sender.Address = from;
  t.Data.Receiver.Address = to;
  t.Data.Amount = amount;
  t.Data.TokenId = token;
  t.Data.Fee.Fee1 = fee;
  t.Data.Fee.TokenFee1Id = feeToken;
  return t;
}

using testing::ExpectThrow;

const TAddressBlock A = Addr(1);
const TAddressBlock B = Addr(2);

TEST(DataCache, KeysAreUpperCaseAddressNameAndToken) {
  EXPECT_EQ(TDataCahe::Key(A, cdnIncBalance, 7), "AB01010101010101010101010101010101010101~3~7");
  EXPECT_EQ(TDataCahe::Key(B, cdnBlockId, 0), "AB02020202020202020202020202020202020202~2~0");
  EXPECT_EQ(TDataCahe::Key(B, cdnDecBalance, kNone), "AB02020202020202020202020202020202020202~4~18446744073709551615");
}

TEST(DataCache, EmptyCacheAnswers) {
  TDataCahe cache;
  EXPECT_EQ(cache.GetLastTxId(A), kNone);
  EXPECT_EQ(cache.GetStakeBalance(A), 0u);
  EXPECT_EQ(cache.GetTokenBalance(A, 0), 0u);
  EXPECT_EQ(cache.GetTokenBalance(A, 7), 0u);
}

TEST(DataCache, SendMovesAmountAndChargesTheFee) {
  TDataCahe cache;
  cache.UpdateCache(Tx(txSend, A, B, 5, 7, 100), 3);
  EXPECT_EQ(cache.GetLastTxId(A), 3u);
  EXPECT_EQ(cache.GetLastTxId(B), 3u);
  EXPECT_EQ(cache.GetTokenBalance(B, 7), 5u);  // B~3~7 = 5
  // Spent totals show through balances once matched by receipts: A~4~7 = 5 and A~4~0 = 100.
  cache.UpdateCache(A, cdnIncBalance, 5, 7);
  EXPECT_EQ(cache.GetTokenBalance(A, 7), 0u);
  cache.UpdateCache(A, cdnIncBalance, 100, 0);
  EXPECT_EQ(cache.GetTokenBalance(A, 0), 0u);
}

TEST(DataCache, StakeLeavesTheSpendableBalance) {
  TDataCahe cache;
  cache.UpdateCache(Tx(txSend, B, A, 900, 0, 0), 0);
  cache.UpdateCache(Tx(txStake, A, A, 300, 0, 100), 1);
  EXPECT_EQ(cache.GetStakeBalance(A), 300u);
  EXPECT_EQ(cache.GetTokenBalance(A, 0), 500u);
  cache.UpdateCache(Tx(txUnStake, A, A, 200, 0, 0), 2);
  EXPECT_EQ(cache.GetStakeBalance(A), 100u);
  EXPECT_EQ(cache.GetTokenBalance(A, 0), 700u);
  // The stake touches token 0 only.
  cache.UpdateCache(B, cdnIncBalance, 50, 9);
  cache.UpdateCache(Tx(txStake, B, B, 10, 0, 0), 3);
  EXPECT_EQ(cache.GetTokenBalance(B, 9), 50u);
}

TEST(DataCache, SendOfTokenZeroHitsTheSpentEntryTwice) {
  TDataCahe cache;
  cache.UpdateCache(A, cdnIncBalance, 1000, 0);
  cache.UpdateCache(Tx(txSend, A, B, 300, 0, 100), 4);
  EXPECT_EQ(cache.GetTokenBalance(A, 0), 600u);
  EXPECT_EQ(cache.GetTokenBalance(B, 0), 300u);
}

TEST(DataCache, UnknownTypeChargesOnlyTheFee) {
  TDataCahe cache;
  cache.UpdateCache(A, cdnIncBalance, 100, 0);
  cache.UpdateCache(Tx(static_cast<TTxnType>(3), A, B, 70, 0, 40), 8);
  EXPECT_EQ(cache.GetTokenBalance(A, 0), 60u);
  EXPECT_EQ(cache.GetTokenBalance(B, 0), 0u);
  EXPECT_EQ(cache.GetStakeBalance(A), 0u);
  EXPECT_EQ(cache.GetLastTxId(A), 8u);
  EXPECT_EQ(cache.GetLastTxId(B), 8u);
}

TEST(DataCache, BlockIdIsReplacedEvenByALowerId) {
  TDataCahe cache;
  cache.UpdateCache(Tx(txSend, A, B, 0, 0, 0), 10);
  cache.UpdateCache(Tx(txSend, A, Addr(3), 0, 0, 0), 4);
  EXPECT_EQ(cache.GetLastTxId(A), 4u);
  EXPECT_EQ(cache.GetLastTxId(B), 10u);
}

TEST(DataCache, SendToOneself) {
  TDataCahe cache;
  cache.UpdateCache(A, cdnIncBalance, 10, 0);
  cache.UpdateCache(Tx(txSend, A, A, 5, 0, 3), 6);
  EXPECT_EQ(cache.GetTokenBalance(A, 0), 7u);  // 10 + 5 received, 5 + 3 spent
  EXPECT_EQ(cache.GetLastTxId(A), 6u);
}

TEST(DataCache, OverflowKeepsTheEntry) {
  TDataCahe cache;
  cache.UpdateCache(A, cdnIncBalance, kNone, 0);
  ExpectThrow<EIntOverflow>([&] { cache.UpdateCache(A, cdnIncBalance, 1, 0); });
  EXPECT_EQ(cache.GetTokenBalance(A, 0), kNone);
}

TEST(DataCache, BalancesBelowZeroAreAssertionFailures) {
  TDataCahe cache;
  cache.UpdateCache(A, cdnDecBalance, 1, 5);
  ExpectThrow<EAssertionFailed>([&] { cache.GetTokenBalance(A, 5); });
  cache.UpdateCache(B, cdnIncBalance, 10, 0);
  cache.UpdateCache(B, cdnIncStakeSum, 11, 0);
  ExpectThrow<EAssertionFailed>([&] { cache.GetTokenBalance(B, 0); });
  cache.UpdateCache(B, cdnDecStakeSum, 12, 0);
  ExpectThrow<EAssertionFailed>([&] { cache.GetStakeBalance(B); });
}

// A transaction the cache cannot take changes nothing at all.
TEST(DataCache, RefusedTransactionsLeaveNoTrace) {
  const struct {
    const char* name;
    TMemBlock<TTxn> tx;
    bool overflow;
  } cases[] = {
      {"negative amount", Tx(txSend, A, B, -1, 0, 10), false},
      {"negative token", Tx(txSend, A, B, 5, -1, 10), false},
      {"negative stake", Tx(txStake, A, B, -5, 0, 10), false},
      {"negative fee", Tx(txSend, A, B, 1, 0, -10), false},
      {"negative fee token", Tx(txSend, A, B, 1, 0, 10, -1), false},
      {"receiver overflows", Tx(txSend, A, B, 2, 0, 0), true},
      {"fee overflows", Tx(txSend, A, B, 0, 0, 1, 9), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDataCahe cache;
    cache.UpdateCache(A, cdnIncBalance, 1000, 0);
    cache.UpdateCache(B, cdnIncBalance, kNone - 1, 0);
    cache.UpdateCache(A, cdnDecBalance, kNone, 9);
    cache.UpdateCache(A, cdnIncBalance, kNone, 9);
    cache.UpdateCache(Tx(txSend, Addr(5), B, 0, 0, 0), 1);
    if (c.overflow)
      ExpectThrow<EIntOverflow>([&] { cache.UpdateCache(c.tx, 2); });
    else
      ExpectThrow<ERangeError>([&] { cache.UpdateCache(c.tx, 2); });
    EXPECT_EQ(cache.GetTokenBalance(A, 0), 1000u);
    EXPECT_EQ(cache.GetTokenBalance(B, 0), kNone - 1);
    EXPECT_EQ(cache.GetTokenBalance(A, 9), 0u);
    EXPECT_EQ(cache.GetStakeBalance(A), 0u);
    EXPECT_EQ(cache.GetLastTxId(A), kNone);
    EXPECT_EQ(cache.GetLastTxId(B), 1u);
  }
}

TEST(DataCache, ConcurrentUpdatesAndReads) {
  TDataCahe cache;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 500;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i)
        cache.UpdateCache(Tx(txSend, A, B, 1, 0, 0), static_cast<uint64_t>(w * kPerWriter + i));
    });
  threads.emplace_back([&] {
    while (!done) {
      // B only ever receives, so its balance is always readable.
      try {
        if (cache.GetTokenBalance(B, 0) > static_cast<uint64_t>(kWriters * kPerWriter)) ++failures;
      } catch (...) {
        ++failures;
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  threads.back().join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(cache.GetTokenBalance(B, 0), static_cast<uint64_t>(kWriters * kPerWriter));
}

TEST(DataCache, InitReplaysTheTransactionFile) {
  testing::TTempFolder dir;
  SetProgramPath((dir.Path() + "kelto").c_str());
  InitChainData();
  TBytes records;
  for (const auto& t : {Tx(txSend, A, B, 5, 0, 0), Tx(txSend, B, Addr(3), 2, 0, 0)}) {
    const TBytes image = t.ToBytes();
    records.insert(records.end(), image.begin(), image.end());
  }
  TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, records);
  TDataCahe cache;
  cache.Init();
  EXPECT_EQ(cache.GetLastTxId(A), 0u);
  EXPECT_EQ(cache.GetLastTxId(B), 1u);
  EXPECT_EQ(cache.GetLastTxId(Addr(3)), 1u);
  EXPECT_EQ(cache.GetTokenBalance(B, 0), 3u);
}

}  // namespace
}  // namespace kelto
