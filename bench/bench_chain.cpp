// Chain data throughput: appending batches of 100 transactions to "txn.db"
// through the chain-file operations against a plain write of the same bytes,
// reading records by index, and the balance cache taking transactions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainTxn.h"
#include "Platform/ProgramDir.h"

namespace kelto {
namespace {

constexpr int kBatch = 100;
constexpr int kBatches = 2000;  // about 67 MB per append benchmark

// One program folder for the whole run, with the chain files made by the start-up.
const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const std::string dir = pattern + "/";
    SetProgramPath((dir + "kelto").c_str());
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

void BM_CacheTakesTransaction(benchmark::State& state) {
  TDataCahe cache;
  std::vector<TMemBlock<TTxn>> txns;
  for (uint32_t i = 0; i < 4096; ++i) txns.push_back(SampleTxn(i));
  uint64_t id = 0;
  for (auto _ : state) {
    cache.UpdateCache(txns[id % txns.size()], id);
    ++id;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CacheTakesTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(kelto::Folder(), ec);
  return 0;
}
