// The start-up's replay of "txn.db" into the balance cache (TDataCahe::Init,
// through the chain-file operations) against the least a replay can do: one
// plain loop that reads the file in 4 MiB pieces and feeds every record to
// the same kind of cache. A million sends of token 0 between random pairs of
// a million addresses; each run fills a fresh cache, the file is in the page
// cache after the first run. Runs alternate; the medians and their ratio
// (replay speed over the loop's) are printed at the end.
//   bench_replay [rounds] [transactions]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// The baseline: read, copy, feed.
void PlainLoop(TDataCahe& ACache) {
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
    bench::FeedTransactions(ACache, buffer.data(), whole, id);
    id += whole / kSize;
  }
  ::close(fd);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const uint64_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const std::string folder = bench::MakeProgramFolder();
  InitChainData();
  WriteChain(count);

  std::vector<double> replay, plain;
  bench::AlternateRounds(rounds, [&](bool isReplay) {
    auto cache = std::make_unique<TDataCahe>();
    const auto start = TClock::now();
    if (isReplay)
      cache->Init();
    else
      PlainLoop(*cache);
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    if (cache->GetLastTxId(bench::MixedAddress(0)) == 0) std::printf(" ");  // keeps the work observable
    (isReplay ? replay : plain).push_back(seconds);
  });
  std::filesystem::remove_all(folder);
  const double r = bench::Median(replay), p = bench::Median(plain);
  std::printf("%llu transactions: replay %.3f s (%.0f a second), plain loop %.3f s (%.0f a second)\n",
              static_cast<unsigned long long>(count), r, static_cast<double>(count) / r, p,
              static_cast<double>(count) / p);
  std::printf("replay speed / plain loop speed: %.2f\n", p / r);
  return 0;
}
