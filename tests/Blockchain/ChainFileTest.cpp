/*
 * Tests for the chain record files and their per-path locks. SetUp points the program path at a
 * fresh folder, and InitChainData creates the four chain files there and sets the global file
 * names that every later call reads, so it must run after SetProgramPath. The tests then drive the
 * record-file operations (count, range read, single read, append, last hash) through missing,
 * empty, damaged, replaced, size-limited and concurrently used files. Transaction records are 336
 * bytes and account records 64, as the byte counts below show.
 */
#include <gtest/gtest.h>

#include "ExpectThrow.h"
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainReward.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "FileSizeLimit.h"
#include "TempFolder.h"

namespace kelto {
namespace {

using testing::ReadWholeFile;
using testing::TTempFolder;
using testing::WriteWholeFile;
using Txn = TMemBlock<TTxn>;
using Account = TMemBlock<TAccount>;

// A record made of one repeated byte makes file contents easy to build and compare: three such
// records of 336 bytes each make a 1008-byte file.
std::string Filled(size_t n, char c) { return std::string(n, c); }
TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

using testing::ExpectThrow;

// A program folder of its own with the chain files made by the start-up.
class ChainFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program path is set before InitChainData because the chain file names it sets come from
    // this path.
    SetProgramPath((dir.Path() + "kelto").c_str());
    InitChainData();
  }
  std::string Path(const char* name) const { return dir.Path() + name; }

  TTempFolder dir;
};

TEST_F(ChainFileTest, StartUpCreatesTheMissingFilesEmpty) {
  for (const char* name : {"address.db", "validation.db", "reward.db", "txn.db"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::is_regular_file(Path(name)));
    EXPECT_EQ(std::filesystem::file_size(Path(name)), 0u);
  }
  EXPECT_EQ(TTxn::Filename, Path("txn.db"));
  EXPECT_EQ(TAccount::Filename, Path("address.db"));
  EXPECT_EQ(TValidation::FileName, Path("validation.db"));
  EXPECT_EQ(TReward::FileName, Path("reward.db"));
  // On empty files each kind's next id is 0, the id the first append will take.
  EXPECT_EQ(TTxn::NextId(), 0u);
  EXPECT_EQ(TAccount::NextId(), 0u);
  EXPECT_EQ(TValidation::NextId(), 0u);
  EXPECT_EQ(TReward::NextId(), 0u);

  // An existing file, even a damaged one, is not touched.
  WriteWholeFile(Path("address.db"), Filled(100, 'a'));
  // A second start-up over a 100-byte file that is no whole number of 64-byte accounts still
  // leaves the file as it was.
  InitChainData();
  EXPECT_EQ(ReadWholeFile(Path("address.db")), Filled(100, 'a'));
}

TEST_F(ChainFileTest, StartUpStopsAtAFileItCannotCreate) {
  TTempFolder other;
  // A folder named reward.db cannot be created as a file, so start-up throws there. The files
  // checked before it exist and txn.db does not, so creation follows this order and stops at the
  // first failure.
  std::filesystem::create_directory(other.Path() + "reward.db");
  SetProgramPath((other.Path() + "kelto").c_str());
  ExpectThrow<EFCreateError>([] { InitChainData(); });
  EXPECT_TRUE(std::filesystem::exists(other.Path() + "address.db"));
  EXPECT_TRUE(std::filesystem::exists(other.Path() + "validation.db"));
  EXPECT_FALSE(std::filesystem::exists(other.Path() + "txn.db"));
}

TEST_F(ChainFileTest, MissingFile) {
  const std::string path = Path("none.db");
  // Counting a missing file yields 0, while reading it or appending whole records to it throws,
  // and nothing creates the file.
  EXPECT_EQ(Txn::RecordsCount(path), 0u);
  ExpectThrow<EFOpenError>([&] { Txn::ByteArrayFromFile(path, 0, 1); });
  ExpectThrow<EFOpenError>([&] { Txn::ByteArrayToFile(path, TBytes(336)); });
  EXPECT_FALSE(std::filesystem::exists(path));
  // Nothing to append: no file access at all.
  Txn::ByteArrayToFile(path, {});
  // With no record to hash, the last hash is 32 zero bytes.
  EXPECT_EQ(Txn::LastHash(path), TBytes(32, 0));

  // A folder is no file.
  std::filesystem::create_directory(Path("folder.db"));
  // A folder counts as 0 records but cannot be opened for reading.
  EXPECT_EQ(Txn::RecordsCount(Path("folder.db")), 0u);
  ExpectThrow<EFOpenError>([&] { Txn::ByteArrayFromFile(Path("folder.db"), 0, 1); });
}

TEST_F(ChainFileTest, EmptyFile) {
  EXPECT_EQ(Txn::RecordsCount(TTxn::Filename), 0u);
  // Start 0 on an empty file is already past its end, so this asserts rather than returning
  // nothing.
  ExpectThrow<EAssertionFailed>([] { Txn::ByteArrayFromFile(TTxn::Filename, 0, 100); });
  EXPECT_EQ(Txn::LastHash(TTxn::Filename), TBytes(32, 0));
}

TEST_F(ChainFileTest, RangeReads) {
  const std::string content = Filled(336, 'a') + Filled(336, 'b') + Filled(336, 'c');
  WriteWholeFile(TTxn::Filename, content);
  EXPECT_EQ(Txn::RecordsCount(TTxn::Filename), 3u);
  // Start 1 with count 100 is cut to the two records left: 672 bytes.
  EXPECT_EQ(Txn::ByteArrayFromFile(TTxn::Filename, 1, 100), Bytes(content.substr(336)));
  EXPECT_EQ(Txn::ByteArrayFromFile(TTxn::Filename, 2, 1), Bytes(Filled(336, 'c')));
  EXPECT_EQ(Txn::ByteArrayFromFile(TTxn::Filename, 0, 0), TBytes());
  // A huge count gets what the file holds, without allocating for the count.
  EXPECT_EQ(Txn::ByteArrayFromFile(TTxn::Filename, 0, INT32_MAX).size(), 1008u);
  // Start 3 equals the record count, one past the last record. A start or count below zero is a
  // different error, ERangeError.
  ExpectThrow<EAssertionFailed>([] { Txn::ByteArrayFromFile(TTxn::Filename, 3, 1); });
  ExpectThrow<EAssertionFailed>([] { Txn::ByteArrayFromFile(TTxn::Filename, INT32_MAX, 1); });
  ExpectThrow<ERangeError>([] { Txn::ByteArrayFromFile(TTxn::Filename, -1, 1); });
  ExpectThrow<ERangeError>([] { Txn::ByteArrayFromFile(TTxn::Filename, 0, -1); });

  EXPECT_EQ(Txn::ReadFromFile(TTxn::Filename, 1).ToBytes(), Bytes(Filled(336, 'b')));
  EXPECT_EQ(Txn::LastHash(TTxn::Filename), Txn::FromBytes(Bytes(Filled(336, 'c'))).Hash());
  ExpectThrow<EAssertionFailed>([] { Txn::ReadFromFile(TTxn::Filename, 3); });
  // 2147483647 still fits an int32 but lies past the file. 2147483648 does not fit and is a range
  // error.
  ExpectThrow<EAssertionFailed>([] { Txn::ReadFromFile(TTxn::Filename, 2147483647); });
  ExpectThrow<ERangeError>([] { Txn::ReadFromFile(TTxn::Filename, 2147483648ull); });
  // The range check comes before the file is looked at.
  ExpectThrow<ERangeError>([&] { Txn::ReadFromFile(Path("none.db"), 2147483648ull); });
}

TEST_F(ChainFileTest, Appends) {
  WriteWholeFile(TTxn::Filename, Filled(336, 'a'));
  Txn::ByteArrayToFile(TTxn::Filename, Bytes(Filled(336, 'b') + Filled(336, 'c')));
  EXPECT_EQ(ReadWholeFile(TTxn::Filename), Filled(336, 'a') + Filled(336, 'b') + Filled(336, 'c'));
  EXPECT_EQ(Txn::RecordsCount(TTxn::Filename), 3u);

  // 335 bytes is not a whole record: refused, and the size stays 1008.
  ExpectThrow<EAssertionFailed>([] { Txn::ByteArrayToFile(TTxn::Filename, TBytes(335, 'x')); });
  EXPECT_EQ(std::filesystem::file_size(TTxn::Filename), 1008u);

  TMemBlock<TReward> reward;
  reward.Data.Amount = 5;
  // reward.db is empty after start-up, so the saved block becomes record 0.
  reward.SaveToFile(TReward::FileName);
  EXPECT_EQ(TMemBlock<TReward>::ReadFromFile(TReward::FileName, 0), reward);
}

TEST_F(ChainFileTest, DamagedFile) {
  // One 64-byte account followed by 36 stray bytes.
  const std::string content = Filled(64, 'a') + Filled(36, 'b');
  WriteWholeFile(TAccount::Filename, content);
  ExpectThrow<EAssertionFailed>([] { Account::RecordsCount(TAccount::Filename); });
  ExpectThrow<EAssertionFailed>([] { Account::ByteArrayToFile(TAccount::Filename, TBytes(64)); });
  EXPECT_EQ(ReadWholeFile(TAccount::Filename), content);
  // The whole first record still reads. A range reaching the stray tail, or past it, asserts,
  // unlike the clipped count on a whole file.
  EXPECT_EQ(Account::ByteArrayFromFile(TAccount::Filename, 0, 1), Bytes(Filled(64, 'a')));
  ExpectThrow<EAssertionFailed>([] { Account::ByteArrayFromFile(TAccount::Filename, 0, 100); });
  ExpectThrow<EAssertionFailed>([] { Account::ByteArrayFromFile(TAccount::Filename, 1, 1); });
}

TEST_F(ChainFileTest, DeletedFileIsNotRecreated) {
  Txn::ByteArrayToFile(TTxn::Filename, TBytes(336));
  std::filesystem::remove(TTxn::Filename);
  EXPECT_EQ(Txn::RecordsCount(TTxn::Filename), 0u);
  // After removal the file counts 0, and an append fails instead of recreating it.
  ExpectThrow<EFOpenError>([] { Txn::ByteArrayToFile(TTxn::Filename, TBytes(336)); });
  EXPECT_FALSE(std::filesystem::exists(TTxn::Filename));
}

TEST_F(ChainFileTest, AFifoInPlaceOfAFileIsRefusedWithoutBlocking) {
  // Put there while the node runs: reading or appending would wait for a
  // writer or reader for ever, holding the file's lock.
  std::filesystem::remove(TTxn::Filename);
  ASSERT_EQ(mkfifo(TTxn::Filename.c_str(), 0600), 0);
  // Counting a FIFO yields 0. Reads and appends are refused by name, so neither opens it and
  // waits.
  EXPECT_EQ(Txn::RecordsCount(TTxn::Filename), 0u);
  for (const auto& operation : std::vector<std::function<void()>>{
           [] { Txn::ByteArrayFromFile(TTxn::Filename, 0, 100); },
           [] { Txn::ByteArrayToFile(TTxn::Filename, TBytes(336)); },
       }) {
    try {
      operation();
      ADD_FAILURE() << "no failure";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.Message(), "Cannot open file \"" + TTxn::Filename + "\". Not a regular file");
    }
  }
  // And the start-up names it.
  try {
    InitChainData();
    ADD_FAILURE() << "no failure";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + TTxn::Filename + "\". Not a regular file");
  }
}

TEST_F(ChainFileTest, FailedWriteLeavesTheFileAsItWas) {
  const std::string before = Filled(336, 'a');
  WriteWholeFile(TTxn::Filename, before);
  // A file size limit between the old and the new size makes the kernel take
  // part of the data and refuse the rest, as a full disk would; the error names
  // the cause the system gave.
  bool threw = false;
  {
    // The limit of 500 lies between the old size 336 and the new size 1008 (336 + 672), so only
    // part of the write gets in.
    testing::TFileSizeLimit limit(500);
    ASSERT_TRUE(limit.Set());
    try {
      Txn::ByteArrayToFile(TTxn::Filename, TBytes(672, 'b'));
    } catch (const EStreamError& e) {
      threw = true;
      EXPECT_EQ(e.Message(), "Stream write error: File too large");
    }
  }
  EXPECT_TRUE(threw);
  // The partial data is gone again: the file holds its one record, so the count stays 1.
  EXPECT_EQ(ReadWholeFile(TTxn::Filename), before);
  EXPECT_EQ(Txn::RecordsCount(TTxn::Filename), 1u);
  // And the file takes the next append as usual.
  Txn::ByteArrayToFile(TTxn::Filename, TBytes(336, 'c'));
  EXPECT_EQ(ReadWholeFile(TTxn::Filename), before + Filled(336, 'c'));
}

TEST_F(ChainFileTest, ConcurrentAppendsAndReadsKeepWholeRecords) {
  // Each record is one byte value repeated, so a torn or mixed record shows.
  constexpr int kWriters = 4;
  constexpr int kBatches = 40;
  constexpr int kPerBatch = 10;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto check = [&](const TBytes& data) {
    // One failure per block: a length off the 336 grid, or the first record whose bytes differ.
    if (data.size() % 336 != 0) ++failures;
    for (size_t r = 0; r < data.size() / 336; ++r)
      for (size_t i = 1; i < 336; ++i)
        if (data[r * 336 + i] != data[r * 336]) {
          ++failures;
          return;
        }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      try {
        for (int b = 0; b < kBatches; ++b) {
          TBytes batch;
          // Writer w's k-th record of a batch is byte w*50+k. The largest, 3*50+9 = 159, fits a
          // byte, and no two writer/k pairs share a value.
          for (int k = 0; k < kPerBatch; ++k) batch.insert(batch.end(), 336, static_cast<uint8_t>(w * 50 + k));
          Txn::ByteArrayToFile(TTxn::Filename, batch);
        }
      } catch (...) {
        ++failures;
      }
    });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&, r] {
      try {
        while (!done) {
          const uint64_t count = Txn::RecordsCount(TTxn::Filename);
          if (count == 0) continue;
          // Each reader starts at its own third of the current count, e.g. count 300 and r 2 give
          // 200.
          const auto from = static_cast<int32_t>((count * static_cast<uint64_t>(r)) / 3);
          check(Txn::ByteArrayFromFile(TTxn::Filename, from, 100));
          // The file only grows while the readers run, so count-1 still names a whole record.
          check(Txn::ReadFromFile(TTxn::Filename, count - 1).ToBytes());
        }
      } catch (...) {
        ++failures;
      }
    });
  // Writers are joined before done is set, so the readers run for the whole of the writing.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures, 0);
  // 4 writers × 40 batches × 10 records = 1600 records.
  EXPECT_EQ(Txn::RecordsCount(TTxn::Filename), static_cast<uint64_t>(kWriters * kBatches * kPerBatch));
  const std::string all = ReadWholeFile(TTxn::Filename);
  check(Bytes(all));
  EXPECT_EQ(failures, 0);
}

// True when the lock can be taken from another thread right now.
bool FreeForAnotherThread(Mutex& ALock) {
  bool free = false;
  // The lock is tried from a new thread so the answer is about other threads, not the caller. The
  // join orders the thread's write to free before it is read.
  std::thread t([&] {
    if (ALock.try_lock()) {
      free = true;
      ALock.unlock();
    }
  });
  t.join();
  return free;
}

TEST(CSMapTest, OneLockPerPath) {
  TCSMap map;
  // LockOf returns the same lock object for a path each time, and a separate one for each path.
  EXPECT_EQ(&map.LockOf("a"), &map.LockOf("a"));
  EXPECT_NE(&map.LockOf("a"), &map.LockOf("b"));
  // Enter holds the path's lock until Leave, and it blocks only that path.
  map.Enter("c");
  EXPECT_FALSE(FreeForAnotherThread(map.LockOf("c")));
  EXPECT_TRUE(FreeForAnotherThread(map.LockOf("a")));
  map.Leave("c");
  EXPECT_TRUE(FreeForAnotherThread(map.LockOf("c")));
  try {
    // Leaving a path never entered fails an assertion whose message starts with the source file
    // and line.
    map.Leave("never");
    ADD_FAILURE() << "no failure";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message().rfind("Assertion failure (BlockchainData.cpp, line ", 0), 0u);
  }
}

TEST(CSMapTest, ThreadsEnteringANewPathShareItsLock) {
  TCSMap map;
  constexpr int kThreads = 8;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<Mutex*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // All eight threads ask for a path not yet in the map at the same time, and must still get
      // the one same lock.
      seen[static_cast<size_t>(t)] = &map.LockOf("new");
      for (int i = 0; i < 200; ++i) {
        map.Enter("new");
        const int now = ++inside;
        int prev = maxInside;
        // Raises maxInside to now when larger. A failed compare_exchange_weak reloads prev, so the
        // loop ends once another thread stored as much or more.
        while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
        }
        --inside;
        map.Leave("new");
      }
    });
  for (auto& th : threads) th.join();
  for (auto* cs : seen) EXPECT_EQ(cs, seen[0]);
  // A peak of 1 shows Enter admitted one thread at a time.
  EXPECT_EQ(maxInside, 1);
}

}  // namespace
}  // namespace kelto
