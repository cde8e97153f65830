// Chain synchronisation ingest as the node meets it: a loopback archiver
// serves a transaction chain in answers of 100 records (as many as the node
// itself answers); the node client polls it with the node's own timing (the
// 50 ms pause after each answer, which no setting changes), appends every
// answer to "txn.db" and feeds each transaction to the balance cache.
// "txn.db" already holds 500 000 transactions between 1 000 000 addresses,
// and the balance cache holds them, as after a long run; 20 000 more of the
// same addresses are ingested per round (200 answers, about 10 s).
// Side by side, alternating in rounds within one run:
//   - a minimal client loop over one blocking socket that polls, receives
//     and appends the same bytes with write(), then sleeps the same 50 ms;
//   - the same loop that also feeds the balance cache, the node's work per
//     record.
// The limit is the pause: 100 records per 50 ms and one round trip, just
// under 2000 records/s. What each side adds to the pause is its time per
// answer less 50 ms.
//   bench_sync
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "BenchKit.h"
#include "Net/NetClient.h"
#include "Net/NetData.h"
#include "Net/NetRuntime.h"
#include "Platform/ProgramDir.h"

namespace kelto {
namespace {

constexpr uint64_t kBefore = 500000;              // in "txn.db" before a round (168 MB)
constexpr uint64_t kIngest = 20000;               // ingested per round
constexpr uint64_t kRecords = kBefore + kIngest;  // the archiver's chain
constexpr uint64_t kAddresses = 1000000;
constexpr size_t kTxn = 336;
constexpr int kRounds = 5;

const std::string& Folder() {
  static const std::string folder = [] {
    const std::string dir = bench::MakeProgramFolder();
    InitChainData();
    InitNetData();
    return dir;
  }();
  return folder;
}

// Transfers the balance cache takes without complaint, between random pairs
// of kAddresses addresses.
const std::vector<uint8_t>& ChainBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kRecords * kTxn);
    uint64_t state = 1;
    for (uint64_t n = 0; n < kRecords; ++n) {
      TMemBlock<TTxn> t;
      t.Data.TxnType = txSend;
      t.Data.Amount = 1000;
      t.Data.Fee.Fee1 = 10;
      t.Data.Sender.Address = bench::SplitMixAddress(bench::SplitMix(state) % kAddresses);
      t.Data.Receiver.Address = bench::SplitMixAddress(bench::SplitMix(state) % kAddresses);
      std::memcpy(b.data() + n * kTxn, t.Image(), kTxn);
    }
    return b;
  }();
  return bytes;
}

// "txn.db" holding the chain's first kBefore records, and the balance cache
// holding them, once per run; a round cuts the file back to them.
void PrepareChain() {
  Folder();
  const auto& chain = ChainBytes();
  const int fd = ::open(TTxn::Filename.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < kBefore * kTxn) {
    const ssize_t w = ::write(fd, chain.data() + done, kBefore * kTxn - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  TMemBlock<TTxn> txn;
  for (uint64_t n = 0; n < kBefore; ++n) {
    std::memcpy(txn.Image(), chain.data() + n * kTxn, kTxn);
    DataCache->UpdateCache(txn, n);
  }
}

// Serves every link it accepts on a thread of its own: 38 first, 39 for 38,
// up to 100 transaction records per poll of 104, nothing for the other chains.
class Archiver {
 public:
  Archiver() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(FListen, 16) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this] { AcceptLoop(); });
  }
  ~Archiver() {
    FStop = true;
    FThread.join();
    ::close(FListen);
  }
  uint16_t Port() const { return FPort; }

 private:
  void AcceptLoop() {
    std::vector<std::thread> links;
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) links.emplace_back([fd] { Serve(fd); });
    }
    for (auto& t : links) t.join();
  }

  // Answers every request at once; the pauses are the client's.
  static void Serve(int fd) {
    bench::NoDelay(fd);
    const std::vector<uint8_t>& chain = ChainBytes();
    uint8_t code = 38;
    if (!bench::SendAll(fd, &code, 1)) return ::close(fd), void();
    for (;;) {
      if (!bench::ReadAll(fd, &code, 1)) break;
      if (code == 38) {
        const uint8_t pong = 39;
        if (!bench::SendAll(fd, &pong, 1)) break;
        continue;
      }
      uint8_t head[12];
      if (!bench::ReadAll(fd, head, 12)) break;
      const uint32_t length = head[8] | head[9] << 8 | head[10] << 16 | static_cast<uint32_t>(head[11]) << 24;
      std::vector<uint8_t> payload(length);
      if (length && !bench::ReadAll(fd, payload.data(), length)) break;
      if (code < 104 || code > 107) continue;
      uint64_t from = 0;
      for (int i = 7; i >= 0 && length >= 8; --i) from = from << 8 | payload[static_cast<size_t>(i)];
      size_t n = 0;
      if (code == 104 && from < kRecords) n = static_cast<size_t>(std::min<uint64_t>(100, kRecords - from));
      const uint32_t size = static_cast<uint32_t>(n * kTxn);
      std::vector<uint8_t> frame(13 + size);
      frame[0] = 2;
      std::memcpy(frame.data() + 1, head, 8);
      for (int i = 0; i < 4; ++i) frame[9 + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
      if (size) std::memcpy(frame.data() + 13, chain.data() + from * kTxn, size);
      if (!bench::SendAll(fd, frame.data(), frame.size())) break;
    }
    ::close(fd);
  }

  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

Archiver& TheArchiver() {
  static Archiver archiver;
  return archiver;
}

double CpuSeconds(int AWho) {
  rusage u{};
  ::getrusage(AWho, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The process's processor time per answer, the archiver's threads included
// (the same work on every side).
void CountCpu(benchmark::State& state, double ACpu) {
  state.counters["cpu_us_per_answer"] = ACpu * 1e6 / (double(kIngest) / 100);
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void Truncate(const std::string& path, uint64_t ASize) {
  if (::truncate(path.c_str(), static_cast<off_t>(ASize)) != 0) std::abort();
}

// The file ends with the archiver's chain from record AFrom to the end.
bool FileEndsWithChain(const std::string& path, uint64_t AFrom) {
  const auto& chain = ChainBytes();
  const size_t size = (kRecords - AFrom) * kTxn;
  if (FileSize(path) != kRecords * kTxn) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> data(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t r = ::pread(fd, data.data() + got, size - got, static_cast<off_t>(AFrom * kTxn + got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got == size && std::memcmp(data.data(), chain.data() + AFrom * kTxn, size) == 0;
}

// The node client with its own timing, from its start until "txn.db" holds
// the whole chain.
void BM_NodeClientIngest(benchmark::State& state) {
  Folder();
  const uint16_t port = TheArchiver().Port();
  delete Nodes;
  Nodes = new TNodesConnectManager;
  Nodes->AddNodeToPool("127.0.0.1:" + std::to_string(port));
  for (auto _ : state) {
    Truncate(TTxn::Filename, kBefore * kTxn);
    TNetRuntime runtime;
    TNodeClient client(runtime);
    const double cpu0 = CpuSeconds(RUSAGE_SELF), watcher0 = CpuSeconds(RUSAGE_THREAD);
    const auto begin = std::chrono::steady_clock::now();
    client.Start();
    // Looking every 2 ms puts the end within 2 ms of 10 s.
    while (FileSize(TTxn::Filename) < kRecords * kTxn) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto end = std::chrono::steady_clock::now();
    // This watching thread's share is not the node's.
    CountCpu(state, CpuSeconds(RUSAGE_SELF) - cpu0 - (CpuSeconds(RUSAGE_THREAD) - watcher0));
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    client.Stop();
    if (!FileEndsWithChain(TTxn::Filename, kBefore)) state.SkipWithError("txn.db is not the archiver's chain");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIngest));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kIngest * kTxn));
}

// The baseline: connect, then poll 104 from the count, receive, write(),
// pause as the node does, repeat. range(0): also feed every transaction to
// the balance cache, the same work the node does per record.
void BM_MinimalLoopIngest(benchmark::State& state) {
  const bool feedCache = state.range(0) != 0;
  const auto pause = TNetTimeouts().PollDelay;
  Folder();
  const uint16_t port = TheArchiver().Port();
  const std::string path = Folder() + "minimal.db";
  for (auto _ : state) {
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    const auto begin = std::chrono::steady_clock::now();
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const int fd = bench::ConnectLoopback(port);
    if (file < 0 || fd < 0) std::abort();
    uint8_t accepted;
    if (!bench::ReadAll(fd, &accepted, 1)) std::abort();
    uint64_t count = kBefore;
    int64_t id = 1;
    std::vector<uint8_t> payload;
    while (count < kRecords) {
      uint8_t poll[21] = {104};
      for (int i = 0; i < 8; ++i) poll[1 + i] = static_cast<uint8_t>(static_cast<uint64_t>(id) >> (8 * i));
      poll[9] = 8;
      for (int i = 0; i < 8; ++i) poll[13 + i] = static_cast<uint8_t>(count >> (8 * i));
      ++id;
      if (!bench::SendAll(fd, poll, sizeof poll)) std::abort();
      uint8_t head[13];
      if (!bench::ReadAll(fd, head, 13)) std::abort();
      const uint32_t length = head[9] | head[10] << 8 | head[11] << 16 | static_cast<uint32_t>(head[12]) << 24;
      payload.resize(length);
      if (length && !bench::ReadAll(fd, payload.data(), length)) std::abort();
      size_t done = 0;
      while (done < length) {
        const ssize_t w = ::write(file, payload.data() + done, length - done);
        if (w <= 0) std::abort();
        done += static_cast<size_t>(w);
      }
      if (feedCache) bench::FeedTransactions(*DataCache, payload.data(), length, count);
      count += length / kTxn;
      if (count < kRecords) std::this_thread::sleep_for(pause);
    }
    ::close(fd);
    ::close(file);
    CountCpu(state, CpuSeconds(RUSAGE_SELF) - cpu0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIngest));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kIngest * kTxn));
  std::filesystem::remove(path);
}

// The console output, plus each round's time per side for the summary.
class TRecorder : public bench::TRecordingReporter {
 public:
  void Record(const Run& r) override {
    if (r.iterations == 0) return;
    const std::string name = r.run_name.function_name;
    const std::string side = name.substr(0, name.find('/'));
    Seconds[side].push_back(r.real_accumulated_time / double(r.iterations));
    const auto cpu = r.counters.find("cpu_us_per_answer");
    if (cpu != r.counters.end()) CpuUs[side].push_back(cpu->second.value);
  }
  std::map<std::string, std::vector<double>> Seconds;  // per side, in round order
  std::map<std::string, std::vector<double>> CpuUs;
};

void PrintSummary(const TRecorder& ARec) {
  const double answers = double(kIngest) / 100, pauseMs = double(TNetTimeouts().PollDelay.count());
  const auto& all = ARec.Seconds;
  const auto node = all.find("node_client");
  std::printf("\n%-26s %10s %12s %18s %22s %16s\n", "side", "median s", "records/s", "ms/answer > pause",
              "node / side, by round", "CPU us/answer");
  for (const auto& [side, times] : all) {
    const double t = bench::Median(times);
    std::vector<double> ratios;
    if (node != all.end())
      for (size_t i = 0; i < std::min(times.size(), node->second.size()); ++i)
        ratios.push_back(times[i] / node->second[i]);
    const auto cpu = ARec.CpuUs.find(side);
    std::printf("%-26s %10.3f %12.1f %18.3f %22.4f %16.1f\n", side.c_str(), t, double(kIngest) / t,
                (t * 1000 - (answers - 1) * pauseMs) / answers, bench::Median(ratios),
                cpu == ARec.CpuUs.end() ? 0.0 : bench::Median(cpu->second));
  }
  std::printf("%-26s %10.3f %12.1f\n", "limit: the pause alone", (answers - 1) * pauseMs / 1000,
              double(kIngest) / ((answers - 1) * pauseMs / 1000));
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelto::PrepareChain();
  // Alternating rounds, so that a drift of the machine touches every side.
  const auto add = [](const std::string& name, void (*fn)(benchmark::State&), std::vector<int64_t> args) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
    if (!args.empty()) b->Args(args);
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  for (int round = 1; round <= kelto::kRounds; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    add("node_client" + r, kelto::BM_NodeClientIngest, {});
    add("minimal_loop" + r, kelto::BM_MinimalLoopIngest, {0});
    add("minimal_loop_with_cache" + r, kelto::BM_MinimalLoopIngest, {1});
  }
  kelto::TRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  kelto::PrintSummary(rec);
  std::error_code ec;
  std::filesystem::remove_all(kelto::Folder(), ec);
  return 0;
}
