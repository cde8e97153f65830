// Building the node pool from a long "nodes" list: every entry added on its
// own (a sorted insert each, quadratic) against the whole list at once (one
// stable sort and one pass), with a plain byte-wise sort and unique of the
// same strings as the floor that no case-insensitive build can beat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Net/NetData.h"

namespace kelto {
namespace {

// Falling order, the worst case for a sorted insert, with every fifth entry
// again in capitals.
std::vector<std::string> NodesList(int n) {
  std::vector<std::string> list;
  for (int i = n - 1; i >= 0; --i) {
    list.push_back("host" + std::to_string(1000000 + i) + "x:50000");
    if (i % 5 == 0) list.push_back("HOST" + std::to_string(1000000 + i) + "X:50000");
  }
  return list;
}

void BM_PoolOneByOne(benchmark::State& state) {
  const auto list = NodesList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TNodesConnectManager pool;
    for (const auto& entry : list) pool.AddNodeToPool(entry);
    benchmark::DoNotOptimize(pool);
  }
}

void BM_PoolAllAtOnce(benchmark::State& state) {
  const auto list = NodesList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TNodesConnectManager pool;
    pool.AddNodesToPool(list);
    benchmark::DoNotOptimize(pool);
  }
}

void BM_PlainSortUnique(benchmark::State& state) {
  const auto list = NodesList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::string> copy = list;
    std::sort(copy.begin(), copy.end());
    copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_PoolOneByOne)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolAllAtOnce)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSortUnique)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto

BENCHMARK_MAIN();
