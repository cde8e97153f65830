// Peer link throughput and footprint: a code-104 request answered with 100
// transaction records (33600 bytes) over loopback, through the node's
// connection core on both ends, against a minimal pair of blocking sockets
// exchanging the very same bytes; and the memory one idle link costs.
//
// Run the round trips interleaved, e.g.:
//   bench_net --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//             --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "BenchKit.h"
#include "Net/NetConnection.h"
#include "Net/NetFrame.h"
#include "Net/NetRuntime.h"
#include "Platform/Sync.h"

namespace kelto {
namespace {

constexpr size_t kRecord = 336;
constexpr size_t kRecords = 100;

const TBytes& Batch() {
  static const TBytes batch = [] {
    TBytes b(kRecord * kRecords);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
  }();
  return batch;
}

// A connection kind that only reads frames; fire-and-forget answers wake the
// benchmark thread.
class TBenchConnection : public TConnection {
 public:
  TBenchConnection(TNetRuntime& ARuntime, THandler AHandler) : TConnection(ARuntime, std::move(AHandler)) {}
  using TConnection::Attach;

  // Sends a poll and waits for its answer to reach ProcessCommand.
  size_t Poll(const TBytes& ARequest) {
    {
      MutexLock l(FLock);
      FAnswered = false;
    }
    SendRequest(GetTxnBlocks, ARequest);
    MutexLock l(FLock);
    FChanged.Wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(FLock) { return FAnswered; });
    return FSize;
  }

 protected:
  TCodeAction OnCodeByte(uint8_t ACode) override {
    return ACode == Ping ? TCodeAction::OneByte : TCodeAction::FullFrame;
  }
  void ProcessCommand(const TResponseData& AResponse) override {
    {
      MutexLock l(FLock);
      FAnswered = true;
      FSize = AResponse.Data.size();
    }
    FChanged.NotifyAll();
  }
  void DoDisconnect() override {}

 private:
  Mutex FLock;
  CondVar FChanged;
  bool FAnswered GUARDED_BY(FLock) = false;
  size_t FSize GUARDED_BY(FLock) = 0;
};

TBytes AnswerBatch(const TResponseData&, TConnection*) { return Batch(); }

// CPU time of the whole process (every thread), in microseconds: what a round
// trip costs the machine, which a loaded machine changes far less than the
// elapsed time.
double ProcessCpuMicros() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

struct TCpuPerIteration {
  benchmark::State& State;
  double Start = ProcessCpuMicros();
  ~TCpuPerIteration() {
    if (State.iterations())
      State.counters["process_cpu_us"] = (ProcessCpuMicros() - Start) / double(State.iterations());
  }
};

// Two connected asio sockets on AIo.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> SocketPair(asio::io_context& AIo) {
  asio::ip::tcp::acceptor acceptor(AIo, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket a(AIo), b(AIo);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

struct TCorePair {
  TNetRuntime Runtime;
  std::shared_ptr<TBenchConnection> Client;
  std::shared_ptr<TBenchConnection> Server;
  TCorePair() {
    auto [a, b] = SocketPair(Runtime.Io());
    Client = std::make_shared<TBenchConnection>(Runtime, &AnswerBatch);
    Server = std::make_shared<TBenchConnection>(Runtime, &AnswerBatch);
    Client->Attach(std::move(a));
    Server->Attach(std::move(b));
    while (!Client->IsConnected() || !Server->IsConnected()) std::this_thread::yield();
  }
  ~TCorePair() {
    Client->Abort();
    Server->Abort();
    Client.reset();
    Server.reset();
  }
};

TCorePair& Core() {
  static auto* pair = new TCorePair;  // lives for the run
  return *pair;
}

void BM_CoreBlockingRequest104(benchmark::State& state) {
  auto& core = Core();
  const TBytes start(8, 0);
  TCpuPerIteration cpu{state};
  for (auto _ : state) {
    const TBytes answer = core.Client->DoRequest(GetTxnBlocks, start);
    if (answer.size() != Batch().size()) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Batch().size()));
}
BENCHMARK(BM_CoreBlockingRequest104)->UseRealTime();

void BM_CorePoll104(benchmark::State& state) {
  auto& core = Core();
  const TBytes start(8, 0);
  TCpuPerIteration cpu{state};
  for (auto _ : state) {
    if (core.Client->Poll(start) != Batch().size()) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Batch().size()));
}
BENCHMARK(BM_CorePoll104)->UseRealTime();

// ---------------------------------------------------------------------------
// The minimal pair: one blocking socket each, a thread serving, exact reads.

using bench::ReadAll;
using bench::SendAll;

struct TMinimalPair {
  int Client = -1;
  int Server = -1;
  std::thread Serving;
  TMinimalPair() {
    int fds[2];
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(l, 1) ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len))
      std::abort();
    fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fds[0], reinterpret_cast<sockaddr*>(&a), sizeof a)) std::abort();
    fds[1] = ::accept(l, nullptr, nullptr);
    ::close(l);
    const int one = 1;
    for (int fd : fds) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Client = fds[0];
    Server = fds[1];
    Serving = std::thread([fd = Server] {
      const TBytes answer = EncodeFrame(QuietResponse, 0, Batch());
      TBytes buffer(64);
      uint8_t head[FrameHeaderSize];
      for (;;) {
        if (!ReadAll(fd, head, sizeof head)) return;
        const TFrameHead h = DecodeFrameHead(head + 1);
        buffer.resize(h.Length);
        if (!ReadAll(fd, buffer.data(), h.Length)) return;
        TBytes out = answer;
        for (int i = 0; i < 8; ++i) out[1 + i] = head[1 + i];  // echo the ID
        if (!SendAll(fd, out.data(), out.size())) return;
      }
    });
  }
};

TMinimalPair& Minimal() {
  static auto* pair = new TMinimalPair;  // lives for the run
  return *pair;
}

void BM_MinimalSockets104(benchmark::State& state) {
  auto& pair = Minimal();
  int64_t id = 1;
  TBytes answer(Batch().size());
  uint8_t head[FrameHeaderSize];
  TCpuPerIteration cpu{state};
  for (auto _ : state) {
    const TBytes request = EncodeFrame(GetTxnBlocks, id++, TBytes(8, 0));
    if (!SendAll(pair.Client, request.data(), request.size()) || !ReadAll(pair.Client, head, sizeof head) ||
        !ReadAll(pair.Client, answer.data(), DecodeFrameHead(head + 1).Length))
      state.SkipWithError("link failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Batch().size()));
}
BENCHMARK(BM_MinimalSockets104)->UseRealTime();

// ---------------------------------------------------------------------------
// Memory of idle links: heap and resident size before and after opening
// state.range(0) links, each read by a connection of the node's own side.

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

void BM_IdleLinkMemory(benchmark::State& state) {
  const int links = int(state.range(0));
  for (auto _ : state) {
    TNetRuntime runtime;
    std::vector<asio::ip::tcp::socket> remote;
    std::vector<std::shared_ptr<TBenchConnection>> conns;
    remote.reserve(links);
    conns.reserve(links);
    // Warm the allocator and asio's services with one link first.
    {
      auto [a, b] = SocketPair(runtime.Io());
      auto warm = std::make_shared<TBenchConnection>(runtime, &AnswerBatch);
      warm->Attach(std::move(b));
      while (!warm->IsConnected()) std::this_thread::yield();
      warm->Abort();
    }
    malloc_trim(0);
    const size_t heap0 = mallinfo2().uordblks;
    const size_t rss0 = ResidentBytes();
    for (int i = 0; i < links; ++i) {
      auto [a, b] = SocketPair(runtime.Io());
      auto conn = std::make_shared<TBenchConnection>(runtime, &AnswerBatch);
      conn->Attach(std::move(b));
      remote.push_back(std::move(a));
      conns.push_back(conn);
    }
    for (auto& c : conns)
      while (!c->IsConnected()) std::this_thread::yield();
    const size_t heap1 = mallinfo2().uordblks;
    const size_t rss1 = ResidentBytes();
    // The far ends (plain sockets) are counted too: an upper bound.
    state.counters["heap_per_link"] = double(heap1 - heap0) / links;
    state.counters["rss_per_link"] = double(rss1 > rss0 ? rss1 - rss0 : 0) / links;
    for (auto& c : conns) c->Abort();
    conns.clear();
    remote.clear();
  }
}
BENCHMARK(BM_IdleLinkMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelto

BENCHMARK_MAIN();
