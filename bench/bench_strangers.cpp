// What hostile peers can make the node server hold: the rise of the peak
// memory (VmHWM, reset through /proc/<pid>/clear_refs before each case) over
// the resident memory at the reset, through the real node server over
// loopback, with the default bounds. In the first three cases the node server
// runs in this process beside the peers' ends (plain sockets, which hold next
// to nothing of its memory); in the last the node program runs in a process
// of its own, and only its memory counts.
//   - Ping flood: one accepted peer sends 64 MiB of pings and reads nothing.
//   - Unaccepted announcers: 256 peers each answer the probe with a frame
//     announcing 64 MiB, then send its bytes.
//   - Slow readers: 400 accepted peers each ask 200 answers of 100 records
//     (code 104; 33600 bytes each, as the command handler's largest answers)
//     and read none of them.
//   - Accepted announcers: 24 accepted peers each send a request announcing
//     64 MiB, then a quarter of it and one byte more.
// Targets: under 20 MB, under 20 MB, under 200 MB and under 64 MB.
//   bench_strangers [ping|announce|slow|accepted]...   (all four by default)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchNode.h"
#include "Net/NetFrame.h"
#include "Net/NetServer.h"
#include "Net/TestPeer.h"
#include "Platform/ByteCodec.h"

namespace kelto {
namespace {

using testing::TTestKey;
using testing::TTestPeer;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

using bench::Need;

// Resets this process's peak to its resident memory now; returns that, in kB.
size_t ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return bench::StatusField(::getpid(), "VmRSS");
}

// Answers record ranges with 100 records' worth of bytes, anything else
// empty; counts what it handles.
struct TServed {
  TServed() : Server(Runtime, [this](const TResponseData& r, TConnection*) { return Answer(r); }) {
    Server.Start("127.0.0.1", 0);
  }
  TBytes Answer(const TResponseData& r) {
    Handled.fetch_add(1);
    if (IsRecordRangeCode(r.RequestData.Code)) return TBytes(100 * 336, 0x5A);
    return TBytes();
  }
  std::unique_ptr<TTestPeer> Accept(const TTestKey& AKey) {
    auto peer = TTestPeer::Connect(Server.BoundPort());
    peer->AnswerChallenge(AKey);
    Need(peer->ReadExact(1) == TBytes{38}, "not accepted");
    return peer;
  }
  // Waits until the count of handled requests has not moved for AQuiet.
  void WaitSettled(std::chrono::milliseconds AQuiet) {
    size_t last = Handled.load();
    for (;;) {
      std::this_thread::sleep_for(AQuiet);
      const size_t now = Handled.load();
      if (now == last) return;
      last = now;
    }
  }
  std::atomic<size_t> Handled{0};
  TNetRuntime Runtime;
  TNodeServer Server;
};

// The rise of APid's peak over ABaseKb.
void Report(const char* AName, size_t ABaseKb, double ATargetMb, pid_t APid = ::getpid()) {
  const size_t peak = bench::StatusField(APid, "VmHWM");
  const double rise = double(peak - std::min(peak, ABaseKb)) / 1000.0;
  std::printf("%-40s peak rise %8.1f MB (target < %.0f MB)  %s\n", AName, rise, ATargetMb,
              rise < ATargetMb ? "met" : "MISSED");
  std::fflush(stdout);
}

void PingFlood() {
  TServed served;
  auto peer = served.Accept(TTestKey("flooder"));
  const size_t base = ResetPeak();
  const TBytes chunk(kMiB, Ping);
  for (int i = 0; i < 64; ++i) peer->Send(chunk);
  // Read in order: once this is handled, every ping has been read.
  const size_t before = served.Handled.load();
  peer->SendFrame(ValidateTxn, 1, TBytes(336, 0));
  while (served.Handled.load() == before) std::this_thread::sleep_for(10ms);
  Report("ping flood, 64 MiB, never read", base, 20);
}

void Announcers() {
  TServed served;
  const size_t base = ResetPeak();
  constexpr int kPeers = 256;
  constexpr int kAtOnce = 8;  // the challenge slots of one address
  const TBytes body(kMiB, 0x41);
  for (int first = 0; first < kPeers; first += kAtOnce) {
    std::vector<std::unique_ptr<TTestPeer>> batch;
    for (int i = 0; i < kAtOnce; ++i) batch.push_back(TTestPeer::Connect(served.Server.BoundPort()));
    for (auto& peer : batch) {
      const testing::TPeerFrame probe = peer->ReadFrame();
      TBytes head = testing::PeerEncode(LoggedResponse, probe.ID, {});
      PutLE<uint32_t>(head.data() + 9, uint32_t(64 * kMiB));
      peer->Send(head);
      try {
        for (int k = 0; k < 64; ++k) peer->Send(body);
      } catch (const std::exception&) {
        // Closed by the node, as it should be.
      }
    }
    for (auto& peer : batch) peer->WaitClosed();
    while (served.Server.ChallengingCount() > 0) std::this_thread::sleep_for(1ms);
  }
  Report("256 unaccepted peers announcing 64 MiB", base, 20);
}

void SlowReaders() {
  constexpr int kPeers = 400;
  constexpr int kAsked = 200;
  std::vector<TTestKey> keys;
  keys.reserve(kPeers);
  for (int i = 0; i < kPeers; ++i) keys.emplace_back("slow reader " + std::to_string(i));
  TServed served;
  std::vector<std::unique_ptr<TTestPeer>> peers;
  constexpr int kAtOnce = 8;
  for (int first = 0; first < kPeers; first += kAtOnce) {
    std::vector<std::unique_ptr<TTestPeer>> batch;
    for (int i = first; i < first + kAtOnce; ++i) batch.push_back(TTestPeer::Connect(served.Server.BoundPort()));
    for (int i = first; i < first + kAtOnce; ++i) batch[size_t(i - first)]->AnswerChallenge(keys[size_t(i)]);
    for (auto& peer : batch) {
      Need(peer->ReadExact(1) == TBytes{38}, "not accepted");
      peers.push_back(std::move(peer));
    }
  }
  const size_t base = ResetPeak();
  TBytes requests;
  for (int i = 0; i < kAsked; ++i) {
    TBytes index(8);
    PutLE<uint64_t>(index.data(), uint64_t(i) * 100);
    const TBytes frame = testing::PeerEncode(GetTxnBlocks, i + 1, index);
    requests.insert(requests.end(), frame.begin(), frame.end());
  }
  for (auto& peer : peers) peer->Send(requests);
  served.WaitSettled(1000ms);
  std::printf("  (%zu of %d requests answered while nobody reads)\n", served.Handled.load(), kPeers * kAsked);
  Report("400 slow readers x 200 answers of 100 records", base, 200);
}

// Acceptance costs a stranger nothing: each peer here makes a key of its own.
// A node that read such frames once committed the whole 64 MiB of each (its
// room grew fourfold, then jumped to the announced length) and held it until
// its receive time-out.
void AcceptedAnnouncers() {
  constexpr int kPeers = 24;
  std::vector<TTestKey> keys;
  keys.reserve(kPeers);
  for (int i = 0; i < kPeers; ++i) keys.emplace_back("announcer " + std::to_string(i));
  bench::TNodeProcess node(bench::NodeProgram());
  std::vector<std::unique_ptr<TTestPeer>> peers;
  bench::AcceptPeers(node, keys, TNetTimeouts().ChallengingPerAddress, peers);
  const size_t base = node.ResetPeakKb();
  const TBytes body(kMiB, 0x41);
  TBytes head = testing::PeerEncode(GetTxnBlocks, 1, {});
  PutLE<uint32_t>(head.data() + 9, uint32_t(64 * kMiB));
  for (auto& peer : peers) {
    try {
      peer->Send(head);
      for (int k = 0; k < 16; ++k) peer->Send(body);
      peer->Send(TBytes{0x41});
    } catch (const std::exception&) {
      // Closed by the node, as it should be.
    }
  }
  int closed = 0;
  for (auto& peer : peers) closed += peer->WaitClosed(500ms) ? 1 : 0;
  const size_t settled = node.SettledRssKb();
  std::printf("  (%d of %d links closed; the node's resident memory %+.1f MB once settled)\n", closed, kPeers,
              (double(settled) - double(base)) / 1000.0);
  Report("24 accepted peers announcing 64 MiB", base, 64, node.Pid());
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  std::vector<std::string> cases(argv + 1, argv + argc);
  if (cases.empty()) cases = {"ping", "announce", "slow", "accepted"};
  try {
    for (const auto& c : cases) {
      if (c == "ping")
        kelto::PingFlood();
      else if (c == "announce")
        kelto::Announcers();
      else if (c == "slow")
        kelto::SlowReaders();
      else if (c == "accepted")
        kelto::AcceptedAnnouncers();
      else
        throw std::runtime_error("unknown case " + c);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_strangers: %s\n", e.what());
    return 1;
  }
  return 0;
}
