// Chain data throughput: appending batches of 100 transactions to "txn.db"
// through the chain-file operations against a plain write of the same bytes,
// reading records by index, and the balance cache taking transactions.
//
// The balance cache works on a chain's size: 500 000 transfers between
// 1 000 000 addresses (drawn at random, so its table is far larger than the
// processor's caches), fed into an empty cache (it grows as it does while the
// node ingests), and the same transfers in another order fed into the filled
// one (every entry found, nothing added). Side by side, in the same rounds:
//   - the baseline: the same balances in plain std::unordered_maps keyed by
//     address (bench::TPlainBalances: no lock, no all-or-nothing staging,
//     no overflow checks), the container a developer would reach for;
//   - the memory floor: one slot per address at a hashed place of a table
//     at most half full, a transfer's two slots fetched together and each
//     read and written; no table of balances touches both parties for less.
// Memory per entry is the heap in use (mallinfo2: arena and mmapped blocks)
// and the resident set (VmRSS of /proc/self/status) the filled structure
// adds, divided by its entries (four per address that both sent and
// received), each measured in a child process of its own; printed at the end.
//   bench_chain --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//               --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "BenchKit.h"
#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "Platform/ProgramDir.h"

namespace kelto {
namespace {

constexpr int kBatch = 100;
constexpr int kBatches = 2000;  // about 67 MB per append benchmark

// One program folder for the whole run, with the chain files made by the start-up.
const std::string& Folder() {
  static const std::string folder = [] {
    const std::string dir = bench::MakeProgramFolder();
    InitChainData();
    return dir;
  }();
  return folder;
}

TMemBlock<TTxn> SampleTxn(uint32_t n) {
  TMemBlock<TTxn> t;
  t.Data.Amount = 1000 + n;
  t.Data.Fee.Fee1 = 10000;
  t.Data.Sender.Address.Data.fill(static_cast<uint8_t>(n % 251));
  t.Data.Sender.Address.Data[0] = static_cast<uint8_t>(n >> 8);
  t.Data.Receiver.Address.Data.fill(static_cast<uint8_t>((n + 1) % 251));
  return t;
}

TBytes SampleBatch() {
  TBytes batch;
  for (int i = 0; i < kBatch; ++i) {
    const TBytes image = SampleTxn(static_cast<uint32_t>(i)).ToBytes();
    batch.insert(batch.end(), image.begin(), image.end());
  }
  return batch;
}

void TruncateTo(const std::string& path, off_t size) {
  if (::truncate(path.c_str(), size) != 0) std::abort();
}

void BM_AppendTxnBatch(benchmark::State& state) {
  Folder();
  const TBytes batch = SampleBatch();
  TruncateTo(TTxn::Filename, 0);
  for (auto _ : state) TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, batch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(batch.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  TruncateTo(TTxn::Filename, 0);
}
BENCHMARK(BM_AppendTxnBatch)->Iterations(kBatches)->Unit(benchmark::kMicrosecond);

// The baseline: the same bytes with write() to a file kept open.
void BM_PlainWriteBatch(benchmark::State& state) {
  const std::string path = Folder() + "plain.db";
  const TBytes batch = SampleBatch();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (auto _ : state) {
    size_t done = 0;
    while (done < batch.size()) {
      const ssize_t w = ::write(fd, batch.data() + done, batch.size() - done);
      if (w <= 0) std::abort();
      done += static_cast<size_t>(w);
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(batch.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  std::filesystem::remove(path);
}
BENCHMARK(BM_PlainWriteBatch)->Iterations(kBatches)->Unit(benchmark::kMicrosecond);

void BM_ReadTxnByIndex(benchmark::State& state) {
  Folder();
  TruncateTo(TTxn::Filename, 0);
  const TBytes batch = SampleBatch();
  for (int i = 0; i < 100; ++i) TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, batch);
  const uint64_t count = TMemBlock<TTxn>::RecordsCount(TTxn::Filename);
  uint64_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TMemBlock<TTxn>::ReadFromFile(TTxn::Filename, id));
    id = (id + 7919) % count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  TruncateTo(TTxn::Filename, 0);
}
BENCHMARK(BM_ReadTxnByIndex)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------ balance cache

constexpr uint32_t kChainTxns = 500000;
constexpr uint32_t kAddresses = 1000000;

// A chain's worth of transfers: ACount of them between random pairs of
// kAddresses addresses.
struct TTransfers {
  std::vector<TMemBlock<TTxn>> Txns;
  std::vector<std::pair<uint32_t, uint32_t>> Parties;  // sender, receiver index
};

TTransfers MakeTransfers(uint32_t ACount, uint64_t ASeed) {
  TTransfers t;
  t.Txns.reserve(ACount);
  t.Parties.reserve(ACount);
  uint64_t state = ASeed;
  for (uint32_t n = 0; n < ACount; ++n) {
    const auto from = static_cast<uint32_t>(bench::SplitMix(state) % kAddresses);
    const auto to = static_cast<uint32_t>(bench::SplitMix(state) % kAddresses);
    TMemBlock<TTxn> txn;
    txn.Data.TxnType = txSend;
    txn.Data.Amount = 1000;
    txn.Data.Fee.Fee1 = 10;
    txn.Data.Sender.Address = bench::SplitMixAddress(from);
    txn.Data.Receiver.Address = bench::SplitMixAddress(to);
    t.Txns.push_back(txn);
    t.Parties.emplace_back(from, to);
  }
  return t;
}

const TTransfers& FirstChain() {
  static const TTransfers t = MakeTransfers(kChainTxns, 1);
  return t;
}
// The same transfers again in another order: every entry exists, so the
// table neither grows nor adds; each transfer finds its four entries at
// places unrelated to the previous transfer's.
const TTransfers& NextChain() {
  static const TTransfers t = [] {
    TTransfers again = FirstChain();
    uint64_t state = 3;
    for (size_t i = again.Txns.size() - 1; i > 0; --i) {
      const size_t j = size_t(bench::SplitMix(state) % (i + 1));
      std::swap(again.Txns[i], again.Txns[j]);
      std::swap(again.Parties[i], again.Parties[j]);
    }
    return again;
  }();
  return t;
}

// Entries a cache holds after the first chain: a spent balance and a latest
// id per sender, a received balance and a latest id per receiver. Counted in
// one array, sorted: a node-based set would leave a heap of freed small blocks
// that the memory figures below would count when the allocator touches them
// again.
size_t EntriesAfterFirstChain() {
  static const size_t entries = [] {
    std::vector<uint64_t> keys;
    keys.reserve(FirstChain().Parties.size() * 4);
    for (const auto& [from, to] : FirstChain().Parties) {
      keys.push_back(uint64_t(from) * 4 + 0);  // spent (amount and fee, token 0)
      keys.push_back(uint64_t(from) * 4 + 1);  // latest id
      keys.push_back(uint64_t(to) * 4 + 2);    // received
      keys.push_back(uint64_t(to) * 4 + 1);
    }
    std::sort(keys.begin(), keys.end());
    return size_t(std::unique(keys.begin(), keys.end()) - keys.begin());
  }();
  return entries;
}

// The floor: one 32-byte slot per address (its latest id and its received
// and spent totals) at a hashed place of a table at most half full, the two
// places of a transfer fetched together, then each read and written. Any
// table of balances must touch both parties' data at least once; this does
// nothing more.
class TMemoryFloor {
 public:
  TMemoryFloor() {
    size_t slots = 64;
    while (slots < EntriesAfterFirstChain()) slots *= 2;  // two or more entries an address
    FSlots.assign(slots * 4, 0);
    FShift = 64 - unsigned(__builtin_ctzll(slots));
  }
  void Take(const TMemBlock<TTxn>& ATxn, uint64_t ATxId) {
    const TTxn& tx = ATxn.Data;
    const size_t from = Place(tx.Sender.Address), to = Place(tx.Receiver.Address);
    __builtin_prefetch(&FSlots[from]);
    __builtin_prefetch(&FSlots[to]);
    FSlots[from + 1] = ATxId;
    FSlots[from + 3] += uint64_t(tx.Amount + tx.Fee.Fee1);
    FSlots[to + 1] = ATxId;
    FSlots[to + 2] += uint64_t(tx.Amount);
  }

 private:
  size_t Place(const TAddressBlock& AAddress) const {
    uint64_t w;
    std::memcpy(&w, AAddress.Data.data(), sizeof w);
    return size_t((w * 0x9E3779B97F4A7C15ull) >> FShift) * 4;
  }
  std::vector<uint64_t> FSlots;
  unsigned FShift = 0;
};

template <typename TCache>
void Take(TCache& ACache, const TMemBlock<TTxn>& ATxn, uint64_t AId) {
  if constexpr (std::is_same_v<TCache, TDataCahe>)
    ACache.UpdateCache(ATxn, AId);
  else if constexpr (std::is_same_v<TCache, bench::TPlainBalances>)
    ACache.Take(ATxn.Data, AId);
  else
    ACache.Take(ATxn, AId);
}

// range(0): 0 = the chain into an empty structure (growth included),
// 1 = the chain again, reordered, into one already holding it.
template <typename TCache>
void BM_BalanceCache(benchmark::State& state) {
  const bool filled = state.range(0) != 0;
  const TTransfers& first = FirstChain();
  const TTransfers& next = NextChain();
  EntriesAfterFirstChain();
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<TCache>();
    if (filled)
      for (uint32_t i = 0; i < kChainTxns; ++i) Take(*cache, first.Txns[i], i);
    const TTransfers& fed = filled ? next : first;
    const uint64_t base = filled ? kChainTxns : 0;
    state.ResumeTiming();
    for (uint32_t i = 0; i < kChainTxns; ++i) Take(*cache, fed.Txns[i], base + i);
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChainTxns);
  state.counters["time_per_txn"] = benchmark::Counter(double(state.iterations()) * kChainTxns,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BalanceCache<TDataCahe>)->ArgName("filled")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BalanceCache<bench::TPlainBalances>)->ArgName("filled")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BalanceCache<TMemoryFloor>)->ArgName("filled")->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes per entry of the structure filled with the chain, measured in a child
// process forked before anything else was freed: what the allocator hands
// back and touches again of an earlier structure's blocks would otherwise
// count in the resident figure. {heap, resident}, or {-1, -1}.
template <typename TCache>
std::pair<double, double> BytesPerEntry() {
  const TTransfers& first = FirstChain();
  const double entries = double(EntriesAfterFirstChain());
  int out[2];
  if (::pipe(out) != 0) return {-1, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    malloc_trim(0);
    const size_t heap0 = bench::HeapInUse(), rss0 = bench::ResidentBytes();
    TCache cache;
    for (uint32_t i = 0; i < kChainTxns; ++i) Take(cache, first.Txns[i], i);
    const size_t heap1 = bench::HeapInUse(), rss1 = bench::ResidentBytes();
    const double result[2] = {double(heap1 - heap0) / entries, double(rss1 > rss0 ? rss1 - rss0 : 0) / entries};
    const bool sent = ::write(out[1], result, sizeof result) == ssize_t(sizeof result);
    ::_exit(sent ? 0 : 1);
  }
  ::close(out[1]);
  double result[2] = {-1, -1};
  if (child < 0 || ::read(out[0], result, sizeof result) != ssize_t(sizeof result)) result[0] = result[1] = -1;
  ::close(out[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return {result[0], result[1]};
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Before any benchmark frees anything.
  const auto cacheBytes = BytesPerEntry<TDataCahe>(), mapBytes = BytesPerEntry<bench::TPlainBalances>();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nmemory per entry of the filled structure (%zu entries):\n", EntriesAfterFirstChain());
  std::printf("  %-24s heap %6.1f B  resident %6.1f B\n", "balance cache", cacheBytes.first, cacheBytes.second);
  std::printf("  %-24s heap %6.1f B  resident %6.1f B\n", "plain hash maps", mapBytes.first, mapBytes.second);
  std::error_code ec;
  std::filesystem::remove_all(kelto::Folder(), ec);
  return 0;
}
