// The balance cache's size and speed at a million addresses, against the
// same balances kept in plain std::unordered_maps (bench::TPlainBalances, the
// baseline: no lock, no all-or-nothing staging, no overflow checks), side by
// side in one run:
//   - "token 7": 500,000 sends of token 7 between a million addresses (each
//     transaction a pair of its own) with the fee in token 0: five entries a
//     transaction (spent and received of token 7, the fee, both latest ids).
//   - "token 0": 500,000 sends of token 0 between random pairs of a million
//     addresses.
// Bytes per entry are the heap each holds (mallinfo2, before and after
// filling a fresh one) over the cache's entries, the facts both keep; speed
// is nanoseconds per transaction over the whole fill. Rounds alternate the
// sides; the medians and their ratios are printed at the end.
//   bench_cache [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "BenchKit.h"
#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainTxn.h"

namespace kelto {
namespace {

// ---- The workloads. ----

std::vector<TMemBlock<TTxn>> Workload(bool AToken7) {
  constexpr uint64_t kTxns = 500000, kAddresses = 1000000;
  std::vector<TMemBlock<TTxn>> txns(kTxns);
  bench::TPartyDraw draw;
  for (uint64_t i = 0; i < kTxns; ++i) {
    txns[i] = bench::NumberedSend(i);
    TTxn& t = txns[i].Data;
    if (AToken7) {
      t.TokenId = 7;
      t.Sender.Address = bench::MixedAddress(2 * i);
      t.Receiver.Address = bench::MixedAddress(2 * i + 1);
    } else {
      t.Sender.Address = bench::MixedAddress(draw.Next(kAddresses));
      t.Receiver.Address = bench::MixedAddress(draw.Next(kAddresses));
    }
  }
  return txns;
}

struct TResult {
  double NsPerTxn;
  double HeapBytes;
  size_t Entries;  // the cache's; the maps keep the same facts
};

struct TPlainCache : bench::TPlainBalances {
  void UpdateCache(const TMemBlock<TTxn>& ATxn, uint64_t AId) { Take(ATxn.Data, AId); }
};

template <typename TCacheType>
TResult Fill(const std::vector<TMemBlock<TTxn>>& ATxns) {
  const size_t heap0 = bench::HeapInUse();
  auto cache = std::make_unique<TCacheType>();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < ATxns.size(); ++i) cache->UpdateCache(ATxns[i], i);
  const auto end = std::chrono::steady_clock::now();
  const size_t heap1 = bench::HeapInUse();
  size_t entries = 0;
  if constexpr (std::is_same_v<TCacheType, TDataCahe>) entries = cache->Stats().Entries;
  return TResult{std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(ATxns.size()),
                 static_cast<double>(heap1 - heap0), entries};
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::printf("load average at the start %s\n", bench::LoadAverage().c_str());
  for (const bool token7 : {true, false}) {
    const auto txns = Workload(token7);
    std::vector<double> mapNs, cacheNs, mapBytes, cacheBytes;
    size_t entries = 0;
    bench::AlternateRounds(rounds, [&](bool isCache) {
      if (isCache) {
        const TResult r = Fill<TDataCahe>(txns);
        cacheNs.push_back(r.NsPerTxn);
        cacheBytes.push_back(r.HeapBytes);
        entries = r.Entries;
      } else {
        const TResult r = Fill<TPlainCache>(txns);
        mapNs.push_back(r.NsPerTxn);
        mapBytes.push_back(r.HeapBytes);
      }
    });
    const double perEntry = static_cast<double>(entries);
    std::printf("%s: 500000 transactions, %zu entries\n",
                token7 ? "token 7, fee in token 0, a pair per transaction" : "token 0, random pairs of 1000000",
                entries);
    std::printf("  bytes per entry: cache %.1f, hash maps %.1f (cache/maps %.2f)\n",
                bench::Median(cacheBytes) / perEntry, bench::Median(mapBytes) / perEntry,
                bench::Median(cacheBytes) / bench::Median(mapBytes));
    std::printf("  ns per transaction: cache %.0f, hash maps %.0f (speed cache/maps %.2f)\n", bench::Median(cacheNs),
                bench::Median(mapNs), bench::Median(mapNs) / bench::Median(cacheNs));
  }
  std::printf("load average at the end %s\n", bench::LoadAverage().c_str());
  return 0;
}
