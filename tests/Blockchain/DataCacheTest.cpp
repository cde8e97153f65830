#include "Blockchain/BlockChainDataCache.h"

#include <gtest/gtest.h>

#include "ExpectThrow.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/TxnMaker.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"

namespace kelto {
namespace {

using testing::kNone;
using testing::Tx;

TAddressBlock Addr(uint8_t tag) {
  TAddressBlock a;
  a.Data.fill(tag);
  a.Data[0] = 0xAB;  // hex letters, to show the key is upper case
  return a;
}

using testing::ExpectThrow;

const TAddressBlock A = Addr(1);
const TAddressBlock B = Addr(2);

// Entries that share all but one part of their name are kept apart, whichever
// part it is and wherever in the key its bytes lie.
TEST(DataCache, EntriesDifferingInOnePartAreApart) {
  TAddressBlock lastByte = A;
  lastByte.Data[19] ^= 0x80;
  TAddressBlock firstByte = A;
  firstByte.Data[0] ^= 0x01;
  const struct {
    const char* name;
    TAddressBlock address;
    TCacheDataName dataName;
    uint64_t token;
  } others[] = {
      {"first address byte", firstByte, cdnIncBalance, 7},
      {"last address byte", lastByte, cdnIncBalance, 7},
      {"spent, not received", A, cdnDecBalance, 7},
      {"token high bits", A, cdnIncBalance, 7 + (uint64_t{1} << 32)},
      {"token top bit", A, cdnIncBalance, 7 + (uint64_t{1} << 63)},
      {"token 0", A, cdnIncBalance, 0},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    TDataCahe cache;
    cache.UpdateCache(A, cdnIncBalance, 100, 7);
    cache.UpdateCache(o.address, o.dataName, o.dataName == cdnDecBalance ? 30 : 5, o.token);
    const uint64_t expected = o.dataName == cdnDecBalance ? 70 : 100;
    EXPECT_EQ(cache.GetTokenBalance(A, 7), expected);
    if (o.dataName == cdnIncBalance) {
      EXPECT_EQ(cache.GetTokenBalance(o.address, o.token), 5u);
    }
  }
  // A stake or block-id entry under a token other than 0 is an entry of its own,
  // which the reads never consult.
  TDataCahe cache;
  cache.UpdateCache(A, cdnIncStakeSum, 9, 3);
  cache.UpdateCache(A, cdnBlockId, 4, 1);
  EXPECT_EQ(cache.GetStakeBalance(A), 0u);
  EXPECT_EQ(cache.GetLastTxId(A), kNone);
  cache.UpdateCache(A, cdnIncStakeSum, 2, 0);
  cache.UpdateCache(A, cdnBlockId, 6, 0);
  EXPECT_EQ(cache.GetStakeBalance(A), 2u);
  EXPECT_EQ(cache.GetLastTxId(A), 6u);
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

// Hashes that put keys on top of each other: every key in one run of the
// index, one that starts at its last slot and wraps, and one that only sees
// the token's lowest byte.
struct TSameHash {
  uint64_t operator()(const cache::TOtherKey&) const { return 0; }
};
struct TLastSlotHash {
  uint64_t operator()(const cache::TOtherKey&) const { return kNone; }
};
struct TTokenByteHash {
  uint64_t operator()(const cache::TOtherKey& k) const { return k.Token & 0xFF; }
};

template <typename THash>
class DenseTableTest : public ::testing::Test {};
using DenseHashes = ::testing::Types<cache::TOtherHash, TSameHash, TLastSlotHash, TTokenByteHash>;
TYPED_TEST_SUITE(DenseTableTest, DenseHashes);

cache::TOtherEntry Entry(uint32_t owner, uint8_t name, uint64_t token, uint64_t value) {
  cache::TOtherEntry e;
  e.Owner = owner;
  e.Name = name;
  e.Token = token;
  e.Value = value;
  return e;
}

// Keys that differ in a single part each, enough of them that the index grows
// several times (past one chunk of records) with all its runs in place.
TYPED_TEST(DenseTableTest, KeepsEveryKeyThroughGrowth) {
  std::vector<cache::TOtherKey> keys;
  for (uint64_t t = 0; t < 5000; ++t) keys.push_back({1, cdnIncBalance, t << 8});
  for (uint8_t n = 0; n < 5; ++n) keys.push_back({1, n, 1});
  for (uint32_t o = 0; o < 32; ++o) keys.push_back({1u << o ^ 2u, cdnIncBalance, 1});
  keys.push_back({1, cdnIncBalance, 1 + (uint64_t{1} << 63)});
  TDenseTable<cache::TOtherTraits, TypeParam> table;
  std::vector<cache::TOtherEntry*> places;
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(table.Find(keys[i]), UINT32_MAX) << i;
    const uint32_t pos = table.Append(Entry(keys[i].Owner, keys[i].Name, keys[i].Token, 1000 + i));
    ASSERT_EQ(pos, i);
    ASSERT_EQ(table.Find(keys[i]), pos) << i;
    places.push_back(&table.At(pos));
  }
  EXPECT_EQ(table.Size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t pos = table.Find(keys[i]);
    ASSERT_EQ(pos, i) << i;
    // Records never move, whatever the index did meanwhile.
    EXPECT_EQ(&table.At(pos), places[i]) << i;
    EXPECT_EQ(table.At(pos).Value, 1000 + i) << i;
  }
  EXPECT_EQ(table.Find({2, cdnIncBalance, 1 << 8}), UINT32_MAX);
  EXPECT_EQ(table.Find({1, cdnIncBalance, 1 + (uint64_t{1} << 40)}), UINT32_MAX);
}

// A later copy of a key takes its position unseen: the earliest stays found,
// also after the index is rebuilt.
TYPED_TEST(DenseTableTest, EarliestCopyOfAKeyStaysFound) {
  TDenseTable<cache::TOtherTraits, TypeParam> table;
  table.Append(Entry(7, 1, 1, 0));
  table.Append(Entry(7, 1, 1, 1), false);
  for (uint64_t t = 2; t < 300; ++t) table.Append(Entry(7, 1, t, t));
  table.Append(Entry(7, 1, 1, 2), false);
  EXPECT_EQ(table.Find({7, 1, 1}), 0u);
  EXPECT_EQ(table.Size(), 301u);
  EXPECT_EQ(table.At(1).Value, 1u);
  EXPECT_EQ(table.At(300).Value, 2u);
}

// The cache's own count of its entries: one per address, name and token,
// whether kept in an address's state or on its own.
TEST(DataCache, CountsEntriesByName) {
  TDataCahe cache;
  cache.UpdateCache(Tx(txSend, A, B, 5, 7, 100), 3);  // A~4~7, B~3~7, A~4~0, A~2~0, B~2~0
  EXPECT_EQ(cache.Stats().Entries, 5u);
  cache.UpdateCache(Tx(txSend, A, B, 5, 7, 100), 4);
  EXPECT_EQ(cache.Stats().Entries, 5u);
  cache.UpdateCache(Tx(txStake, B, A, 5, 0, 0), 5);  // B~0~0, B~4~0
  EXPECT_EQ(cache.Stats().Entries, 7u);
  ExpectThrow<ERangeError>([&] { cache.UpdateCache(Tx(txSend, Addr(9), Addr(8), -1, 0, 0), 6); });
  EXPECT_EQ(cache.Stats().Entries, 7u);
  EXPECT_GT(cache.Stats().Bytes, 0u);
}

// Readers running while transactions land, the table growing under them, see
// each transaction whole: a self-send adds to the spent and the received total
// at once (so the balance never goes below zero), and the latest id only grows.
TEST(DataCache, ReadersSeeWholeTransactionsWhileTheTableGrows) {
  TDataCahe cache;
  constexpr uint64_t kTxns = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      uint64_t lastSeen = 0;
      while (!done) {
        try {
          if (cache.GetTokenBalance(A, 0) != 0) ++failures;
          const uint64_t id = cache.GetLastTxId(A);
          if (id != kNone) {
            if (id < lastSeen) ++failures;
            lastSeen = id;
          }
        } catch (...) {
          ++failures;
        }
      }
    });
  for (uint64_t id = 0; id < kTxns; ++id) {
    if (id % 2) {
      cache.UpdateCache(Tx(txSend, A, A, 3, 0, 0), id);
    } else {
      TAddressBlock fresh;
      for (size_t i = 0; i < 8; ++i) fresh.Data[i] = static_cast<uint8_t>(id >> (8 * i));
      cache.UpdateCache(Tx(txSend, B, fresh, 1, 5, 0), id);
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(cache.GetLastTxId(A), kTxns - 1);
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
