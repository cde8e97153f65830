// The balance cache's feed: batches reach the cache in the order handed over,
// whether they carry their transactions or are read back from "txn.db", and
// no reader of the cache gets ahead of a batch opened before it asked.
#include "Blockchain/BlockchainCacheFeed.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/TxnMaker.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"

namespace kelto {
namespace {

using testing::kNone;
using testing::TTempFolder;
using testing::Tx;

TAddressBlock Addr(uint8_t tag) {
  TAddressBlock a;
  a.Data.fill(tag);
  return a;
}

const TAddressBlock A = Addr(1);
const TAddressBlock B = Addr(2);

// ACount sends of 10 from A to B (fee 1), as the records of "txn.db".
TBytes Sends(size_t ACount) {
  TBytes all;
  for (size_t i = 0; i < ACount; ++i) {
    const TBytes one = Tx(txSend, A, B, 10, 0, 1).ToBytes();
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

// Appends the records to "txn.db" and hands them over as a batch that
// carries them, or as one read back from the file the append left open.
void AppendAndPublish(TCacheFeed& AFeed, const TBytes& ARecords, bool AReadBack, TCacheFeed::TSkipped ASkipped = {}) {
  const uint64_t first = TTxn::NextId();
  const uint64_t batch = AFeed.Open();
  if (AReadBack) {
    auto file = blockdata::ByteArrayToFileKeptOpen(TTxn::Filename, ARecords, sizeof(TTxn));
    AFeed.PublishAppended(batch, first, ARecords.size() / sizeof(TTxn), std::move(file), std::move(ASkipped));
  } else {
    TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, ARecords);
    AFeed.Publish(batch, first, ARecords, std::move(ASkipped));
  }
}

// For one case of a table: chain files in a folder of their own, and a cache.
class TOwnChain {
 public:
  TOwnChain() {
    SetProgramPath((FDir.Path() + "kelto").c_str());
    InitChainData();
    FCache = std::make_unique<TDataCahe>();
  }
  TDataCahe& Cache() { return *FCache; }

 private:
  TTempFolder FDir;
  std::unique_ptr<TDataCahe> FCache;
};

class CacheFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramPath((dir.Path() + "kelto").c_str());
    InitChainData();
  }
  void AppendAndPublish(const TBytes& ARecords, bool AReadBack, TCacheFeed::TSkipped ASkipped = {}) {
    kelto::AppendAndPublish(cache.Feed(), ARecords, AReadBack, std::move(ASkipped));
  }

  TTempFolder dir;
  TDataCahe cache;
};

TEST_F(CacheFeedTest, BatchesReachTheCacheInOrderWhereverTheirRecordsComeFrom) {
  // The latest id is the one the last batch set: batches are applied in order.
  const struct {
    const char* name;
    bool readBackFirst;
    bool readBackSecond;
  } cases[] = {
      {"both carried", false, false},
      {"both read back", true, true},
      {"read back, then carried", true, false},
      {"carried, then read back", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOwnChain own;
    TDataCahe& fresh = own.Cache();
    // More than one run of the read-back, and a batch given up between.
    kelto::AppendAndPublish(fresh.Feed(), Sends(2500), c.readBackFirst);
    fresh.Feed().Abandon(fresh.Feed().Open());
    kelto::AppendAndPublish(fresh.Feed(), Sends(3), c.readBackSecond);
    EXPECT_EQ(fresh.GetLastTxId(A), 2502u);
    EXPECT_EQ(fresh.GetTokenBalance(B, 0), 2503u * 10);
  }
}

TEST_F(CacheFeedTest, AReaderWaitsForTheBatchOpenedBeforeItAsked) {
  const uint64_t batch = cache.Feed().Open();
  std::atomic<bool> asking{false};
  auto reader = std::async(std::launch::async, [&] {
    asking = true;
    return cache.GetLastTxId(A);
  });
  while (!asking) std::this_thread::yield();
  // Whenever the reader got to the cache, it cannot have answered before the
  // batch came: it waits for it, then applies it itself.
  TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, Sends(4));
  cache.Feed().Publish(batch, 0, Sends(4));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 3u);
}

// A writer's stream of batches of one send each, as an archiver's answers
// come back to back: each batch, once applied, makes the writer open and hand
// over the next, up to ALast. AOnReader runs after each batch the reading
// thread (the one that made the stream) applies, once the next is handed over.
class TBatchStream {
 public:
  TBatchStream(TCacheFeed& AFeed, int ALast, std::function<void()> AOnReader = {})
      : FFeed(AFeed), FLast(ALast), FOnReader(std::move(AOnReader)) {}

  void HandOverNext() {
    const uint64_t first = TTxn::NextId();
    const uint64_t batch = FFeed.Open();
    ++Opened;
    TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, Sends(1));
    FFeed.Publish(batch, first, Sends(1), {}, [this](TBytes) {
      ++Applied;
      if (Opened < FLast) HandOverNext();
      if (std::this_thread::get_id() != FReader) return;
      ++AppliedByReader;
      if (FOnReader) FOnReader();
    });
  }

  std::atomic<int> Opened{0};
  std::atomic<int> Applied{0};
  std::atomic<int> AppliedByReader{0};

 private:
  TCacheFeed& FFeed;
  const int FLast;
  const std::function<void()> FOnReader;
  const std::thread::id FReader = std::this_thread::get_id();
};

// A reader beside the stream applies the batches opened before it asked and
// none of the others, and answers from them; a light drain meanwhile learns
// that the reader leaves the rest, which the writer's Drain then applies.
TEST_F(CacheFeedTest, AReaderBesideAStreamAppliesOnlyTheBatchesOpenedBeforeIt) {
  TCacheFeed& feed = cache.Feed();
  constexpr int kStream = 50;
  std::vector<bool> leftToOthers;
  // As the writer's strand drains: it must not wait.
  TBatchStream stream(feed, kStream, [&] { leftToOthers.push_back(feed.DrainUpTo(SIZE_MAX)); });
  for (int i = 0; i < 3; ++i) stream.HandOverNext();

  EXPECT_EQ(cache.GetLastTxId(A), 2u) << "the reader answers from the batches opened before it";
  EXPECT_EQ(stream.AppliedByReader, 3);
  EXPECT_EQ(leftToOthers, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(stream.Opened, 6);
  feed.Drain();
  EXPECT_EQ(stream.Opened, kStream);
  EXPECT_EQ(cache.GetLastTxId(A), uint64_t{kStream} - 1);
}

// The writer's Drain, called while a reader applies its own batches, does not
// leave the ones after them behind: it waits for the reader and applies them.
TEST_F(CacheFeedTest, AWritersDrainBesideAReaderAppliesWhatTheReaderLeaves) {
  TCacheFeed& feed = cache.Feed();
  std::future<void> drained;
  std::atomic<bool> draining{false};
  TBatchStream stream(feed, 4, [&] {
    if (drained.valid()) return;
    drained = std::async(std::launch::async, [&] {
      draining = true;
      feed.Drain();
    });
    while (!draining) std::this_thread::yield();
  });
  for (int i = 0; i < 2; ++i) stream.HandOverNext();

  EXPECT_GE(cache.GetLastTxId(A), 1u);
  EXPECT_EQ(stream.AppliedByReader, 2);
  ASSERT_TRUE(drained.valid());
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Counted before anyone reads again, as a read would apply what is left.
  EXPECT_EQ(stream.Applied, 4);
  EXPECT_EQ(cache.GetLastTxId(A), 3u);
}

TEST_F(CacheFeedTest, ABatchsMemoryGoesBackOnceTheCacheHoldsItsTransactions) {
  TBytes records = Sends(3);
  const uint8_t* memory = records.data();
  const uint64_t batch = cache.Feed().Open();
  TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, records);
  std::vector<TBytes> back;
  cache.Feed().Publish(batch, 0, std::move(records), {}, [&](TBytes APayload) { back.push_back(std::move(APayload)); });
  EXPECT_TRUE(back.empty()) << "the batch still needs its memory";
  // Nobody drains: the reader applies the batch, and hands the memory back.
  auto reader = std::async(std::launch::async, [&] { return cache.GetLastTxId(A); });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 2u);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].data(), memory);
  EXPECT_EQ(back[0].size(), 3 * sizeof(TTxn));
}

TEST_F(CacheFeedTest, AGivenUpBatchHoldsNoReaderBack) {
  cache.Feed().Abandon(cache.Feed().Open());
  auto reader = std::async(std::launch::async, [&] { return cache.GetLastTxId(A); });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), kNone);
}

TEST_F(CacheFeedTest, TheBacklogIsBoundedAndAWriterWithoutADrainerAppliesItItself) {
  TCacheFeed& feed = cache.Feed();
  const size_t big = TCacheFeed::MaxBacklogBytes / sizeof(TTxn) + 1;
  AppendAndPublish(Sends(big), true);
  EXPECT_FALSE(feed.HasRoomFor(sizeof(TTxn)));
  // Nobody drains: the next batch waits for room by applying the first.
  AppendAndPublish(Sends(1), true);
  EXPECT_TRUE(feed.HasRoomFor(TCacheFeed::MaxBacklogBytes - sizeof(TTxn)));
  EXPECT_FALSE(feed.HasRoomFor(TCacheFeed::MaxBacklogBytes));
  EXPECT_EQ(cache.GetLastTxId(A), big);
  EXPECT_TRUE(feed.HasRoomFor(TCacheFeed::MaxBacklogBytes * 2)) << "an empty feed takes any batch";
}

TEST_F(CacheFeedTest, ALightDrainStopsBeforeAHeavyBatch) {
  TCacheFeed& feed = cache.Feed();
  AppendAndPublish(Sends(2), false);
  AppendAndPublish(Sends(300), true);
  EXPECT_TRUE(feed.DrainUpTo(100 * sizeof(TTxn)));
  EXPECT_TRUE(feed.DrainUpTo(100 * sizeof(TTxn))) << "the heavy batch is still there";
  feed.Drain();
  EXPECT_FALSE(feed.DrainUpTo(100 * sizeof(TTxn)));
  EXPECT_EQ(cache.GetLastTxId(A), 301u);
}

// What happens to "txn.db" between an append and its read-back: only records
// cut off the file are missed (and noted); a new name or a new file at the
// name changes nothing, and neither does a process out of descriptors.
TEST_F(CacheFeedTest, AReadBackReadsTheFileItWasAppendedToWhateverHappensMeanwhile) {
  const struct {
    const char* name;
    std::function<void()> meanwhile;
    bool noDescriptors;  // while the cache is read
    uint64_t lastId;
    std::optional<uint64_t> notedFrom;
  } cases[] = {
      {"cut to three records behind the node's back", [] { std::filesystem::resize_file(TTxn::Filename, 3 * sizeof(TTxn)); },
       false, 2, 3},
      {"renamed, and another file in its place",
       [] {
         std::filesystem::rename(TTxn::Filename, TTxn::Filename + ".old");
         std::ofstream(TTxn::Filename).close();
       },
       false, 4, std::nullopt},
      {"no descriptor left to the process", [] {}, true, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOwnChain own;
    TDataCahe& fresh = own.Cache();
    std::vector<std::pair<uint64_t, std::string>> notes;
    kelto::AppendAndPublish(fresh.Feed(), Sends(5), true,
                            [&](uint64_t AId, const std::string& AWhy) { notes.emplace_back(AId, AWhy); });
    c.meanwhile();
    uint64_t last = 0;
    if (c.noDescriptors) {
      rlimit saved{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
      rlimit none = saved;
      none.rlim_cur = 0;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
      last = fresh.GetLastTxId(A);
      ::setrlimit(RLIMIT_NOFILE, &saved);
    } else {
      last = fresh.GetLastTxId(A);
    }
    EXPECT_EQ(last, c.lastId);
    if (c.notedFrom) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].first, *c.notedFrom);
      EXPECT_NE(notes[0].second.find("2 transactions from it on could not be read back"), std::string::npos)
          << notes[0].second;
    } else {
      EXPECT_TRUE(notes.empty());
    }
  }
}

TEST_F(CacheFeedTest, ReadersStayConsistentWhileBatchesComeFromAnotherThread) {
  // Every reader sees whole batches: A's spent total and B's received total
  // always match the latest id A has.
  constexpr int kBatches = 40;
  std::thread writer([&] {
    for (int i = 0; i < kBatches; ++i) {
      AppendAndPublish(Sends(50), i % 2 == 0);
      if (i % 3 == 0) cache.Feed().Drain();
    }
  });
  for (int i = 0; i < 200; ++i) {
    const uint64_t last = cache.GetLastTxId(A);
    if (last == kNone) continue;
    EXPECT_EQ((last + 1) % 50, 0u) << "a batch is seen whole or not at all";
  }
  writer.join();
  EXPECT_EQ(cache.GetLastTxId(A), uint64_t{kBatches} * 50 - 1);
  EXPECT_EQ(cache.GetTokenBalance(B, 0), uint64_t{kBatches} * 50 * 10);
}

}  // namespace
}  // namespace kelto
