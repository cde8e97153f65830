// The start-up's replay of "txn.db" into the balance cache (TDataCahe::Init,
// through the chain-file operations), side by side in one run with:
//   - the baseline: a loop that reads the file in 4 MiB pieces and keeps the
//     same balances in plain std::unordered_maps (bench::TPlainBalances);
//   - the limit: the same loop reading the file and keeping nothing (it
//     only sums one field, so that the reads are not left out).
// A million sends of token 0 between random pairs of a million addresses;
// each run fills a fresh cache or map, and the file is in the page cache
// after the first run. Sides take turns going first; the medians and the
// node's speed against each are printed at the end.
//   bench_replay [rounds] [transactions]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchKit.h"
#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "Platform/ProgramDir.h"

namespace kelto {
namespace {

using TClock = std::chrono::steady_clock;

void WriteChain(uint64_t ACount) {
  constexpr uint64_t kAddresses = 1000000;
  constexpr uint64_t kBatch = 10000;
  bench::TPartyDraw draw;
  for (uint64_t first = 0; first < ACount; first += kBatch) {
    TBytes batch;
    for (uint64_t i = first; i < std::min(ACount, first + kBatch); ++i) {
      TMemBlock<TTxn> t = bench::NumberedSend(i);
      t.Data.Sender.Address = bench::MixedAddress(draw.Next(kAddresses));
      t.Data.Receiver.Address = bench::MixedAddress(draw.Next(kAddresses));
      const TBytes image = t.ToBytes();
      batch.insert(batch.end(), image.begin(), image.end());
    }
    TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, batch);
  }
}

// Reads "txn.db" in 4 MiB pieces of whole records, handing each to AUse.
template <typename TUse>
void ReadLoop(TUse AUse) {
  const int fd = ::open(TTxn::Filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  constexpr size_t kPiece = 4 << 20;
  constexpr size_t kSize = sizeof(TTxn);
  std::vector<uint8_t> buffer(kPiece / kSize * kSize);
  uint64_t id = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    const size_t whole = static_cast<size_t>(got) / kSize * kSize;
    AUse(buffer.data(), whole, id);
    id += whole / kSize;
  }
  ::close(fd);
}

enum TSide { kReplay, kMapLoop, kReadLoop, kSides };
const char* const kSideNames[kSides] = {"replay into the cache", "read loop into a hash map", "read loop alone"};

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const uint64_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const std::string folder = bench::MakeProgramFolder();
  InitChainData();
  WriteChain(count);

  std::vector<double> seconds[kSides];
  uint64_t observed = 0;
  bench::RotateRounds(rounds, kSides, [&](int side) {
    const auto start = TClock::now();
    if (side == kReplay) {
      auto cache = std::make_unique<TDataCahe>();
      cache->Init();
      observed += cache->GetLastTxId(bench::MixedAddress(0));
    } else if (side == kMapLoop) {
      auto map = std::make_unique<bench::TPlainBalances>();
      ReadLoop([&](const uint8_t* ARecords, size_t ASize, uint64_t AFirst) { map->Feed(ARecords, ASize, AFirst); });
      observed += map->LastId(bench::MixedAddress(0));
    } else {
      ReadLoop([&](const uint8_t* ARecords, size_t ASize, uint64_t) {
        for (size_t k = 0; k < ASize; k += sizeof(TTxn)) observed += ARecords[k + offsetof(TTxn, Amount)];
      });
    }
    seconds[side].push_back(std::chrono::duration<double>(TClock::now() - start).count());
  });
  std::filesystem::remove_all(folder);
  if (observed == 42) std::printf(" ");  // keeps the work observable
  const double replay = bench::Median(seconds[kReplay]);
  std::printf("%llu transactions, medians of %d rounds:\n", static_cast<unsigned long long>(count), rounds);
  for (int side = 0; side < kSides; ++side) {
    const double s = bench::Median(seconds[side]);
    std::printf("  %-27s %.3f s (%.0f a second), the replay's speed / this side's: %.2f\n", kSideNames[side], s,
                static_cast<double>(count) / s, s / replay);
  }
  return 0;
}
