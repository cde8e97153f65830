// Chain synchronisation ingest: a loopback archiver serves a long
// transaction chain in answers of 100 records; the node client polls it,
// appends every answer to "txn.db" and feeds each transaction to the balance
// cache. The baseline is a minimal client loop over one blocking socket that
// polls, receives and appends the same bytes with write(), nothing else; a
// second baseline does the same and feeds the cache too.
// Both sides poll again at once after an answer (the node's 50 ms pause is
// set to 0 here; with it, ingest is bounded by 100 records per 50 ms per
// chain); the archiver answers the node's three idle chains 50 ms late, the
// pace the pause gives them. The two sides alternate in rounds within one run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainTxn.h"
#include "Net/NetClient.h"
#include "Net/NetData.h"
#include "Net/NetRuntime.h"
#include "Platform/ProgramDir.h"

namespace kelto {
namespace {

constexpr uint64_t kRecords = 50000;  // 17 MB per run
constexpr size_t kTxn = 336;
constexpr int kRounds = 7;

const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const std::string dir = pattern + "/";
    SetProgramPath((dir + "kelto").c_str());
    InitChainData();
    InitNetData();
    return dir;
  }();
  return folder;
}

// Transactions the balance cache takes without complaint, among 1024 accounts.
const std::vector<uint8_t>& ChainBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b;
    b.reserve(kRecords * kTxn);
    for (uint64_t n = 0; n < kRecords; ++n) {
      TMemBlock<TTxn> t;
      t.Data.TxnType = txSend;
      t.Data.Amount = 1000;
      t.Data.Fee.Fee1 = 10;
      const uint64_t from = n % 1024, to = (n * 7 + 1) % 1024;
      t.Data.Sender.Address.Data.fill(static_cast<uint8_t>(from));
      t.Data.Sender.Address.Data[0] = static_cast<uint8_t>(from >> 8);
      t.Data.Receiver.Address.Data.fill(static_cast<uint8_t>(to));
      t.Data.Receiver.Address.Data[0] = static_cast<uint8_t>(to >> 8);
      b.insert(b.end(), t.Image(), t.Image() + kTxn);
    }
    return b;
  }();
  return bytes;
}

bool ReadExact(int fd, uint8_t* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    const ssize_t got = ::recv(fd, buf + have, n - have, 0);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

bool SendAll(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

  // Answers with records go out at once; empty answers (the chains with
  // nothing new) 50 ms later from a second thread, which is the pace a node
  // polls an idle chain at. Without it the idle chains would be polled as fast
  // as the loopback allows and crowd out the chain being measured.
  static void Serve(int fd) {
    NoDelay(fd);
    const std::vector<uint8_t>& chain = ChainBytes();
    std::mutex sendLock;
    auto send = [&](const uint8_t* data, size_t n) {
      std::lock_guard<std::mutex> lock(sendLock);
      return SendAll(fd, data, n);
    };
    std::mutex queueLock;
    std::condition_variable queued;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> later;
    bool done = false;
    std::thread delayed([&] {
      std::unique_lock<std::mutex> lock(queueLock);
      for (;;) {
        queued.wait(lock, [&] { return done || !later.empty(); });
        if (done) return;
        const auto due = later.front().first;
        if (queued.wait_until(lock, due, [&] { return done; })) return;
        std::vector<uint8_t> frame = std::move(later.front().second);
        later.pop_front();
        lock.unlock();
        send(frame.data(), frame.size());
        lock.lock();
      }
    });
    uint8_t code = 38;
    send(&code, 1);
    for (;;) {
      if (!ReadExact(fd, &code, 1)) break;
      if (code == 38) {
        const uint8_t pong = 39;
        send(&pong, 1);
        continue;
      }
      uint8_t head[12];
      if (!ReadExact(fd, head, 12)) break;
      const uint32_t length = head[8] | head[9] << 8 | head[10] << 16 | static_cast<uint32_t>(head[11]) << 24;
      std::vector<uint8_t> payload(length);
      if (length && !ReadExact(fd, payload.data(), length)) break;
      if (code < 104 || code > 107) continue;
      uint64_t from = 0;
      for (int i = 7; i >= 0 && length >= 8; --i) from = from << 8 | payload[static_cast<size_t>(i)];
      size_t n = 0;
      if (code == 104 && from < kRecords) n = static_cast<size_t>(std::min<uint64_t>(100, kRecords - from));
      const uint32_t size = static_cast<uint32_t>(n * kTxn);
      std::vector<uint8_t> frame(13);
      frame[0] = 2;
      std::memcpy(frame.data() + 1, head, 8);
      for (int i = 0; i < 4; ++i) frame[9 + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
      if (size) {
        frame.resize(13 + size);
        std::memcpy(frame.data() + 13, chain.data() + from * kTxn, size);
      }
      if (n == 0) {
        std::lock_guard<std::mutex> lock(queueLock);
        later.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(50), std::move(frame));
        queued.notify_one();
      } else if (!send(frame.data(), frame.size())) {
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(queueLock);
      done = true;
    }
    queued.notify_one();
    delayed.join();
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

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void Truncate(const std::string& path) {
  if (::truncate(path.c_str(), 0) != 0) std::abort();
}

// The file holds exactly the first records of the archiver's chain.
bool FileIsChainPrefix(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> data(FileSize(path));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t r = ::read(fd, data.data() + got, data.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  const auto& chain = ChainBytes();
  return got == data.size() && data.size() % kTxn == 0 && data.size() <= chain.size() &&
         std::memcmp(data.data(), chain.data(), data.size()) == 0;
}

// range(0): the pause after an answer, in ms; range(1): records to ingest.
void BM_NodeClientIngest(benchmark::State& state) {
  Folder();
  const auto pause = std::chrono::milliseconds(state.range(0));
  const uint64_t records = static_cast<uint64_t>(state.range(1));
  const uint16_t port = TheArchiver().Port();
  delete Nodes;
  Nodes = new TNodesConnectManager;
  Nodes->AddNodeToPool("127.0.0.1:" + std::to_string(port));
  for (auto _ : state) {
    Truncate(TTxn::Filename);
    TNetTimeouts timeouts;
    timeouts.PollDelay = pause;
    TNetRuntime runtime(timeouts);
    TNodeClient client(runtime);
    const auto begin = std::chrono::steady_clock::now();
    client.Start();
    while (FileSize(TTxn::Filename) < records * kTxn) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    client.Stop();
    if (!FileIsChainPrefix(TTxn::Filename)) state.SkipWithError("txn.db is not the archiver's chain");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records * kTxn));
}

// The baseline: connect, then poll 104 from the count, receive, write(),
// (pause,) repeat. range(0): also feed every transaction to the balance cache,
// the same work the node does per record; range(1): the pause after an
// answer, in ms; range(2): records to ingest.
void BM_MinimalLoopIngest(benchmark::State& state) {
  const bool feedCache = state.range(0) != 0;
  const auto pause = std::chrono::milliseconds(state.range(1));
  const uint64_t records = static_cast<uint64_t>(state.range(2));
  Folder();
  const uint16_t port = TheArchiver().Port();
  const std::string path = Folder() + "minimal.db";
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (file < 0 || fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    NoDelay(fd);
    uint8_t accepted;
    if (!ReadExact(fd, &accepted, 1)) std::abort();
    uint64_t count = 0;
    int64_t id = 1;
    std::vector<uint8_t> payload;
    while (count < records) {
      uint8_t poll[21] = {104};
      for (int i = 0; i < 8; ++i) poll[1 + i] = static_cast<uint8_t>(static_cast<uint64_t>(id) >> (8 * i));
      poll[9] = 8;
      for (int i = 0; i < 8; ++i) poll[13 + i] = static_cast<uint8_t>(count >> (8 * i));
      ++id;
      if (!SendAll(fd, poll, sizeof poll)) std::abort();
      uint8_t head[13];
      if (!ReadExact(fd, head, 13)) std::abort();
      const uint32_t length = head[9] | head[10] << 8 | head[11] << 16 | static_cast<uint32_t>(head[12]) << 24;
      payload.resize(length);
      if (length && !ReadExact(fd, payload.data(), length)) std::abort();
      size_t done = 0;
      while (done < length) {
        const ssize_t w = ::write(file, payload.data() + done, length - done);
        if (w <= 0) std::abort();
        done += static_cast<size_t>(w);
      }
      if (feedCache) {
        TMemBlock<TTxn> txn;
        for (size_t k = 0; k < length / kTxn; ++k) {
          std::memcpy(txn.Image(), payload.data() + k * kTxn, kTxn);
          DataCache->UpdateCache(txn, count + k);
        }
      }
      count += length / kTxn;
      if (pause.count() > 0 && count < records) std::this_thread::sleep_for(pause);
    }
    ::close(fd);
    ::close(file);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records * kTxn));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kelto::ChainBytes();
  // Alternating rounds, so that a drift of the machine touches every side.
  // Without the pause the machinery is measured; with the node's 50 ms pause
  // (on both sides) the pace ingest has in service.
  const auto add = [](const std::string& name, void (*fn)(benchmark::State&), std::vector<int64_t> args) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Args(args)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMillisecond);
  };
  const int64_t all = static_cast<int64_t>(kelto::kRecords), paced = 4000;
  for (int round = 1; round <= kelto::kRounds; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    add("no_pause/node_client" + r, kelto::BM_NodeClientIngest, {0, all});
    add("no_pause/minimal_loop" + r, kelto::BM_MinimalLoopIngest, {0, 0, all});
    add("no_pause/minimal_loop_with_cache" + r, kelto::BM_MinimalLoopIngest, {1, 0, all});
  }
  for (int round = 1; round <= 2; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    add("pause_50ms/node_client" + r, kelto::BM_NodeClientIngest, {50, paced});
    add("pause_50ms/minimal_loop" + r, kelto::BM_MinimalLoopIngest, {0, 50, paced});
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(kelto::Folder(), ec);
  return 0;
}
