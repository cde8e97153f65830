// Large poll answers: an archiver (the tests' loopback peer, in a process of
// its own) answers every poll of the transaction chain with the next N
// records at once (N = 10,000: 3.36 MB frames; N = 100,000: 33.6 MB frames),
// and never answers the polls of the other three chains, which stay idle.
// Its chain is a million sends between random pairs of a million addresses,
// so every answer is new and the balances outgrow the processor's caches as
// on a real chain. Each size runs twice: without a pause after an answer
// (what each side adds to the wire's time), and with the node's own 50 ms
// pause on both sides (what an operator meets; no setting changes the
// node's). Measured:
//   - node_client: the real node client polls, receives, appends every
//     answer to "txn.db" and feeds the balance cache, until the file and the
//     cache hold the run's records;
//   - minimal_with_map (the baseline): one blocking socket that polls from
//     the count, receives the answer into one reused buffer, write()s it to
//     a file and keeps the balances of its transactions in plain hash maps
//     (bench::TPlainBalances): the node's work done the plainest way;
//   - minimal (the limit): the same without the balances, nothing but the
//     receive and the write.
// Every run is a process of its own, forked from a parent that holds no
// threads, so each reports its own peak resident memory (getrusage): as it
// is (peak_abs_MB), and less the resident memory the run began with
// (peak_MB). Before it starts, each run writes and removes as many bytes as
// it is going to append, so it seldom pays alone for memory the system has
// not used for a while. On this machine that is not enough: its host takes
// back freed memory within moments, and a page it has taken back costs
// several times more to write (a 33.6 MB answer's write takes 7 or 60 ms),
// so whichever side follows a run of the same size most often finds its
// memory at hand. So the cases run one after the other, each opened by an
// uncounted run of the minimal client, and the sides alternate within each
// round, in the opposite order every other round; the medians, the node's
// ratio to each other side and the range of its per-round ratios are
// printed at the end.
//   bench_large_answers [rounds [side]]   (default 10 rounds, every side; an
//   even number of rounds gives each side as many runs first as second)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchKit.h"
#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "Net/NetClient.h"
#include "Net/NetData.h"
#include "Net/NetFrame.h"
#include "Net/NetRuntime.h"
#include "Net/TestPeer.h"
#include "Platform/ByteCodec.h"
#include "Platform/FileIO.h"
#include "Platform/ProgramDir.h"

namespace kelto {
namespace {

using TClock = std::chrono::steady_clock;
using bench::ReadAll;
using testing::TPeerFrame;
using testing::TTestListener;
using testing::TTestPeer;

constexpr size_t kTxn = sizeof(TTxn);

struct TCase {
  uint32_t PerAnswer;  // records per answer
  uint32_t Records;    // records per run
  uint32_t PauseMs;    // after each answer, before the next poll
};
// Without a pause, what each side adds to the wire's time; with the node's
// own 50 ms pause (which no setting changes) on both sides, what an operator
// meets.
constexpr TCase kCases[] = {{10000, 400000, 0}, {100000, 1000000, 0}, {10000, 400000, 50}, {100000, 1000000, 50}};
constexpr size_t kCaseCount = sizeof kCases / sizeof kCases[0];

// The archiver's chain: ACount sends of token 0 between random pairs of a
// million addresses.
TBytes ChainRecords(uint32_t ACount) {
  constexpr uint64_t kAddresses = 1000000;
  bench::TPartyDraw draw;
  TBytes b(size_t{ACount} * kTxn);
  for (uint64_t n = 0; n < ACount; ++n) {
    TMemBlock<TTxn> t = bench::NumberedSend(n);
    t.Data.Sender.Address = bench::MixedAddress(draw.Next(kAddresses));
    t.Data.Receiver.Address = bench::MixedAddress(draw.Next(kAddresses));
    std::memcpy(b.data() + n * kTxn, t.Image(), kTxn);
  }
  return b;
}

// ---------------------------------------------------------------------------
// The archiver: for each case the parent names, one link, served until the
// client closes it. Every answer's frame is built before the first case of
// its size (only its ID is set when it is sent), so the archiver's own cost
// per answer is one send.

[[noreturn]] void RunArchiver(int AConfig, int APortOut) {
  try {
    TTestListener listener;
    const uint16_t port = listener.Port();
    WriteFully(APortOut, &port, sizeof port);
    ::close(APortOut);
    // Per answer size, the frame of each answer in the chain's order.
    std::map<uint32_t, std::vector<TBytes>> frames;
    TCase c;
    while (ReadAll(AConfig, &c, sizeof c)) {
      std::vector<TBytes>& answers = frames[c.PerAnswer];
      if (answers.size() * c.PerAnswer < c.Records) {
        const TBytes chain = ChainRecords(c.Records);
        answers.clear();
        for (size_t first = 0; first + c.PerAnswer <= c.Records; first += c.PerAnswer)
          answers.push_back(testing::PeerEncode(
              QuietResponse, 0, TBytes(chain.begin() + first * kTxn, chain.begin() + (first + c.PerAnswer) * kTxn)));
      }
      auto peer = listener.Accept(std::chrono::minutes(2));
      peer->SendByte(Ping);
      try {
        for (;;) {
          const TPeerFrame f = peer->ReadFrame(std::chrono::minutes(2), testing::kServerOneByteCodes);
          if (f.OneByte) {
            peer->SendByte(Pong);
            continue;
          }
          if (f.Code != GetTxnBlocks || f.Payload.size() < 8) continue;
          const uint64_t from = GetLE<uint64_t>(f.Payload.data());
          if (from + c.PerAnswer <= c.Records && from % c.PerAnswer == 0) {
            TBytes& full = answers[from / c.PerAnswer];
            PutLE<uint64_t>(full.data() + 1, static_cast<uint64_t>(f.ID));
            peer->Send(full);
          } else {
            peer->Answer(f, {}, QuietResponse);
          }
        }
      } catch (const std::exception&) {
        // The client has closed the link: the case is over.
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "archiver: %s\n", e.what());
  }
  std::_Exit(0);
}

// ---------------------------------------------------------------------------
// One run, in a process of its own.

struct TResult {
  double Seconds = 0;
  double PeakMB = 0;  // peak resident memory less that at the start
  double PeakAbsMB = 0;  // peak resident memory of the whole run
  bool Ok = false;
};

long ResidentKB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long PeakKB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

uint64_t FileSize(const std::string& APath) {
  struct stat st;
  return ::stat(APath.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TResult NodeClientRun(const std::string& AFolder, uint16_t APort, const TCase& ACase) {
  SetProgramPath((AFolder + "kelto").c_str());
  InitChainData();
  InitNetData();
  delete Nodes;
  Nodes = new TNodesConnectManager;
  Nodes->AddNodeToPool("127.0.0.1:" + std::to_string(APort));
  const uint64_t want = uint64_t{ACase.Records} * kTxn;
  TResult r;
  const long startKB = ResidentKB();
  {
    TNetTimeouts timeouts;
    timeouts.PollDelay = std::chrono::milliseconds(ACase.PauseMs);
    TNetRuntime runtime(timeouts);
    TNodeClient client(runtime);
    const auto begin = TClock::now();
    client.Start();
    const auto giveUp = begin + std::chrono::minutes(2);
    while (FileSize(TTxn::Filename) < want && TClock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The cache is fed beside the appends: a read of it waits until it holds
    // every transaction the file does, the last answer's too.
    DataCache->Stats();
    r.Seconds = std::chrono::duration<double>(TClock::now() - begin).count();
    r.Ok = FileSize(TTxn::Filename) == want;
    client.Stop();
  }
  r.PeakMB = static_cast<double>(PeakKB() - startKB) / 1024.0;
  r.PeakAbsMB = static_cast<double>(PeakKB()) / 1024.0;
  return r;
}

TResult MinimalRun(const std::string& AFolder, uint16_t APort, const TCase& ACase, bool AKeepBalances) {
  bench::TPlainBalances balances;
  const std::string path = AFolder + "minimal.db";
  TResult r;
  const long startKB = ResidentKB();
  const auto begin = TClock::now();
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  const int fd = bench::ConnectLoopback(APort);
  if (file < 0 || fd < 0) return r;
  uint8_t accepted = 0;
  if (!ReadAll(fd, &accepted, 1) || accepted != Ping) return r;
  uint64_t count = 0;
  int64_t id = 1;
  TBytes payload;
  while (count < ACase.Records) {
    uint8_t poll[FrameHeaderSize + 8] = {GetTxnBlocks};
    PutLE<uint64_t>(poll + 1, static_cast<uint64_t>(id++));
    PutLE<uint32_t>(poll + 9, 8);
    PutLE<uint64_t>(poll + FrameHeaderSize, count);
    if (::send(fd, poll, sizeof poll, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof poll)) return r;
    uint8_t head[FrameHeaderSize];
    if (!ReadAll(fd, head, sizeof head)) return r;
    const uint32_t length = GetLE<uint32_t>(head + 9);
    payload.resize(length);
    if (!ReadAll(fd, payload.data(), length) || WriteFully(file, payload.data(), length) != 0) return r;
    if (AKeepBalances) balances.Feed(payload.data(), length, count);
    count += length / kTxn;
    if (ACase.PauseMs > 0 && count < ACase.Records)
      std::this_thread::sleep_for(std::chrono::milliseconds(ACase.PauseMs));
  }
  ::close(fd);
  ::close(file);
  r.Seconds = std::chrono::duration<double>(TClock::now() - begin).count();
  r.Ok = FileSize(path) == uint64_t{ACase.Records} * kTxn && (!AKeepBalances || balances.Addresses() > 0);
  r.PeakMB = static_cast<double>(PeakKB() - startKB) / 1024.0;
  r.PeakAbsMB = static_cast<double>(PeakKB()) / 1024.0;
  return r;
}

enum class TSide { NodeClient, MinimalWithMap, Minimal };
const char* SideName(TSide ASide) {
  switch (ASide) {
    case TSide::NodeClient:
      return "node_client";
    case TSide::Minimal:
      return "minimal";
    case TSide::MinimalWithMap:
      return "minimal_with_map";
  }
  return "";
}

// Forks the run, tells the archiver the case first, and collects the result.
TResult RunInChild(TSide ASide, const TCase& ACase, uint16_t APort, int AArchiverConfig) {
  if (WriteFully(AArchiverConfig, &ACase, sizeof ACase) != 0) std::abort();
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(out[0]);
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
    TResult r;
    if (::mkdtemp(pattern.data())) {
      const std::string folder = pattern + "/";
      {
        const std::string scratch = folder + "scratch";
        const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const TBytes block(size_t{1} << 20, 0x5A);
        for (uint64_t left = uint64_t{ACase.Records} * kTxn; fd >= 0 && left > 0;) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
          if (WriteFully(fd, block.data(), n) != 0) break;
          left -= n;
        }
        if (fd >= 0) ::close(fd);
        ::unlink(scratch.c_str());
      }
      try {
        r = ASide == TSide::NodeClient ? NodeClientRun(folder, APort, ACase)
                                       : MinimalRun(folder, APort, ACase, ASide == TSide::MinimalWithMap);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", SideName(ASide), e.what());
      }
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
    WriteFully(out[1], &r, sizeof r);
    std::_Exit(0);
  }
  ::close(out[1]);
  TResult r;
  if (!ReadAll(out[0], &r, sizeof r)) r = TResult();
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  const size_t n = AValues.size();
  if (n == 0) return 0;
  return n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string only = argc > 2 ? argv[2] : "";
  ::signal(SIGPIPE, SIG_IGN);
  // The archiver first, while this process has no thread to lose in a fork.
  int config[2], port[2];
  if (::pipe(config) != 0 || ::pipe(port) != 0) return 1;
  const pid_t archiver = ::fork();
  if (archiver < 0) return 1;
  if (archiver == 0) {
    ::close(config[1]);
    ::close(port[0]);
    RunArchiver(config[0], port[1]);
  }
  ::close(config[0]);
  ::close(port[1]);
  uint16_t archiverPort = 0;
  if (!ReadAll(port[0], &archiverPort, sizeof archiverPort)) return 1;
  ::close(port[0]);

  const TSide sides[] = {TSide::NodeClient, TSide::MinimalWithMap, TSide::Minimal};
  std::map<std::pair<size_t, int>, std::vector<double>> rates, peaks, peaksAbs;
  bool allOk = true;
  std::printf("load average at the start %s\n", bench::LoadAverage().c_str());
  std::printf("%-9s %5s %-20s %5s %10s %14s %12s %12s\n", "per_answer", "pause", "side", "round", "seconds",
              "records/s", "peak_MB", "peak_abs_MB");
  // One case after the other, so that every run but the very first of a case
  // follows a run of the same size; an uncounted run of the minimal client
  // stands before the first.
  for (size_t k = 0; k < kCaseCount; ++k) {
    const TCase& c = kCases[k];
    RunInChild(TSide::Minimal, c, archiverPort, config[1]);
    for (int round = 1; round <= rounds; ++round) {
      // Every other round the other way round: the side that follows the
      // other side's run finds the memory that run freed (see above).
      std::vector<TSide> order(std::begin(sides), std::end(sides));
      if (round % 2 == 0) std::reverse(order.begin(), order.end());
      for (TSide side : order) {
        if (!only.empty() && only != SideName(side)) continue;
        const TResult r = RunInChild(side, c, archiverPort, config[1]);
        allOk = allOk && r.Ok;
        const double rate = r.Ok && r.Seconds > 0 ? c.Records / r.Seconds : 0;
        rates[{k, int(side)}].push_back(rate);
        peaks[{k, int(side)}].push_back(r.PeakMB);
        peaksAbs[{k, int(side)}].push_back(r.PeakAbsMB);
        std::printf("%-9u %5u %-20s %5d %10.3f %14.0f %12.1f %12.1f%s\n", c.PerAnswer, c.PauseMs, SideName(side), round,
                    r.Seconds, rate, r.PeakMB, r.PeakAbsMB, r.Ok ? "" : "  FAILED");
        std::fflush(stdout);
      }
    }
  }
  ::close(config[1]);
  ::kill(archiver, SIGTERM);
  ::waitpid(archiver, nullptr, 0);

  std::printf("\nmedians over %d rounds; load average at the end %s\n", rounds, bench::LoadAverage().c_str());
  std::printf("%-9s %5s %-20s %14s %12s %12s %12s %16s %18s\n", "per_answer", "pause", "side", "records/s",
              "peak_MB", "peak_abs_MB", "answer_MB", "node/this side", "rounds' range");
  for (size_t k = 0; k < kCaseCount; ++k) {
    const TCase& c = kCases[k];
    const double node = Median(rates[{k, int(TSide::NodeClient)}]);
    const double answerMB = static_cast<double>(c.PerAnswer) * kTxn / (1024.0 * 1024.0);
    for (TSide side : sides) {
      if (rates[{k, int(side)}].empty()) continue;
      const double rate = Median(rates[{k, int(side)}]);
      // The node's rate over this side's, round by round.
      const std::vector<double>& nodeRounds = rates[{k, int(TSide::NodeClient)}];
      const std::vector<double>& sideRounds = rates[{k, int(side)}];
      double low = 0, high = 0;
      for (size_t i = 0; i < std::min(nodeRounds.size(), sideRounds.size()); ++i) {
        if (sideRounds[i] <= 0) continue;
        const double ratio = nodeRounds[i] / sideRounds[i];
        low = low == 0 ? ratio : std::min(low, ratio);
        high = std::max(high, ratio);
      }
      std::printf("%-9u %5u %-20s %14.0f %12.1f %12.1f %12.1f %16.2f %8.2f to %5.2f\n", c.PerAnswer, c.PauseMs,
                  SideName(side), rate, Median(peaks[{k, int(side)}]), Median(peaksAbs[{k, int(side)}]), answerMB,
                  rate > 0 ? node / rate : 0.0, low, high);
    }
  }
  return allOk ? 0 : 1;
}
