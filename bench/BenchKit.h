// What the benchmark programs share: chain data made up from a seed, a
// program folder of their own, the blocking loopback socket calls of the
// minimal clients and archivers, the process's memory in use, medians of rounds
// that alternate the sides they compare, and a console reporter that keeps
// the runs for a summary. Header only: CMake builds one program per
// bench/*.cpp. Everything here runs on the calling thread; nothing is shared.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainTxn.h"
#include "Platform/ProgramDir.h"

namespace kelto::bench {

// ---- Chain data ----

// SplitMix64: the next word of the sequence at AState.
inline uint64_t SplitMix(uint64_t& AState) {
  uint64_t z = (AState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Address number AIndex: the SplitMix64 words from AIndex on.
inline TAddressBlock SplitMixAddress(uint64_t AIndex) {
  uint64_t state = AIndex;
  TAddressBlock a;
  for (size_t k = 0; k < a.Data.size(); k += 8) {
    const uint64_t w = SplitMix(state);
    std::memcpy(a.Data.data() + k, &w, std::min<size_t>(8, a.Data.size() - k));
  }
  return a;
}

// Address number n, each byte the top of a multiply-xorshift step.
inline TAddressBlock MixedAddress(uint64_t n) {
  TAddressBlock a;
  uint64_t x = n * 0x9E3779B97F4A7C15ull + 12345;
  for (size_t i = 0; i < a.Data.size(); ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    a.Data[i] = static_cast<uint8_t>(x >> 56);
  }
  return a;
}

// Send number ANumber of token 0: amount 1000 + ANumber, fee 10000 in token
// 0; the parties are the caller's to set.
inline TMemBlock<TTxn> NumberedSend(uint64_t ANumber) {
  TMemBlock<TTxn> t;
  t.Data.TxnType = txSend;
  t.Data.Amount = static_cast<int64_t>(1000 + ANumber);
  t.Data.Fee.Fee1 = 10000;
  return t;
}

// Feeds ASize bytes of whole transaction records to ACache, the first with
// id AFirstId: what a node does with each transaction it appends to txn.db.
inline void FeedTransactions(TDataCahe& ACache, const uint8_t* ARecords, size_t ASize, uint64_t AFirstId) {
  TMemBlock<TTxn> txn;
  for (size_t k = 0; k < ASize / sizeof(TTxn); ++k) {
    std::memcpy(txn.Image(), ARecords + k * sizeof(TTxn), sizeof(TTxn));
    ACache.UpdateCache(txn, AFirstId + k);
  }
}

// Party numbers below ACount drawn from a fixed seed (a 64-bit LCG), so that
// every run and every program sees the same sequence.
class TPartyDraw {
 public:
  uint64_t Next(uint64_t ACount) {
    FState = FState * 6364136223846793005ull + 1442695040888963407ull;
    return (FState >> 33) % ACount;
  }

 private:
  uint64_t FState = 42;
};

// std::hash over an address's 20 bytes: what a plain hash map of addresses
// uses.
struct TAddressHash {
  size_t operator()(const std::array<uint8_t, 20>& AAddress) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(AAddress.data()), AAddress.size()));
  }
};

// The baseline of whatever keeps balances: the facts the balance cache keeps
// (per address its latest transaction id and token 0's received and spent
// totals; per address and other token the same totals) in plain
// std::unordered_maps hashed by std::hash, as a developer would first write
// it: one thread, no lock, no all-or-nothing staging, no overflow checks,
// no stake. The sums wrap where the cache refuses.
class TPlainBalances {
 public:
  // Takes ASize bytes of whole transaction records, the first with id AFirstId.
  void Feed(const uint8_t* ARecords, size_t ASize, uint64_t AFirstId) {
    TTxn tx;
    for (size_t k = 0; k < ASize / sizeof(TTxn); ++k) {
      std::memcpy(&tx, ARecords + k * sizeof(TTxn), sizeof(TTxn));
      Take(tx, AFirstId + k);
    }
  }
  void Take(const TTxn& ATx, uint64_t AId) {
    TAccount& from = FAccounts[ATx.Sender.Address.Data];
    TAccount& to = FAccounts[ATx.Receiver.Address.Data];
    if (ATx.TxnType == txSend) {
      Sums(from, ATx.Sender.Address, ATx.TokenId).Spent += static_cast<uint64_t>(ATx.Amount);
      Sums(to, ATx.Receiver.Address, ATx.TokenId).Received += static_cast<uint64_t>(ATx.Amount);
    }
    Sums(from, ATx.Sender.Address, ATx.Fee.TokenFee1Id).Spent += static_cast<uint64_t>(ATx.Fee.Fee1);
    from.LastId = AId;
    to.LastId = AId;
  }
  // All ones when the address has no transaction here.
  uint64_t LastId(const TAddressBlock& AAddress) const {
    const auto it = FAccounts.find(AAddress.Data);
    return it == FAccounts.end() ? ~uint64_t{0} : it->second.LastId;
  }
  size_t Addresses() const { return FAccounts.size(); }

 private:
  struct TSums {
    uint64_t Received = 0;
    uint64_t Spent = 0;
  };
  struct TAccount {
    uint64_t LastId = 0;
    TSums Token0;
  };
  using TAddress = std::array<uint8_t, 20>;
  struct TTokenKey {
    TAddress Address;
    int32_t Token;
    bool operator==(const TTokenKey&) const = default;
  };
  struct THash : TAddressHash {
    using TAddressHash::operator();
    size_t operator()(const TTokenKey& A) const { return (*this)(A.Address) ^ std::hash<int32_t>{}(A.Token); }
  };
  TSums& Sums(TAccount& AAccount, const TAddressBlock& AAddress, int32_t AToken) {
    return AToken == 0 ? AAccount.Token0 : FTokens[TTokenKey{AAddress.Data, AToken}];
  }
  std::unordered_map<TAddress, TAccount, THash> FAccounts;
  std::unordered_map<TTokenKey, TSums, THash> FTokens;
};

// A fresh temporary folder made the program's folder (SetProgramPath), with
// a trailing "/"; its chain files are the caller's to start. Aborts when no
// folder can be made.
inline std::string MakeProgramFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  const std::string dir = pattern + "/";
  SetProgramPath((dir + "kelto").c_str());
  return dir;
}

// ---- Loopback sockets ----

// Reads exactly ASize bytes (a socket, a pipe or a file); false on an error
// or the end of the stream.
inline bool ReadAll(int AFd, void* AData, size_t ASize) {
  auto* p = static_cast<uint8_t*>(AData);
  while (ASize > 0) {
    const ssize_t r = ::read(AFd, p, ASize);
    if (r <= 0) return false;
    p += r;
    ASize -= static_cast<size_t>(r);
  }
  return true;
}

// Sends all ASize bytes on a socket; false when the peer has gone (no
// SIGPIPE).
inline bool SendAll(int AFd, const void* AData, size_t ASize) {
  const auto* p = static_cast<const uint8_t*>(AData);
  while (ASize > 0) {
    const ssize_t w = ::send(AFd, p, ASize, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    ASize -= static_cast<size_t>(w);
  }
  return true;
}

inline void NoDelay(int AFd) {
  const int one = 1;
  ::setsockopt(AFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A blocking link to APort on the loopback, without Nagle's delay; -1 when
// it cannot be made.
inline int ConnectLoopback(uint16_t APort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(APort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

// ---- Memory ----

// Bytes the allocator has handed out: its arenas and its mmapped blocks.
inline size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The process's resident set, in bytes.
inline size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// The load average over 1, 5 and 15 minutes, as /proc/loadavg gives it.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- Rounds ----

// The median; of an even count the mean of the middle two, of none 0.
inline double Median(std::vector<double> AValues) {
  if (AValues.empty()) return 0;
  std::sort(AValues.begin(), AValues.end());
  const size_t n = AValues.size();
  return n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
}

// ARounds rounds of two sides, ARun(true) the first and ARun(false) the
// second. The order within a round alternates, so neither side always runs
// on a warmer machine.
template <typename TRun>
void AlternateRounds(int ARounds, TRun ARun) {
  for (int round = 0; round < ARounds; ++round)
    for (int turn = 0; turn < 2; ++turn) ARun((turn == 0) == (round % 2 == 0));
}

// ARounds rounds of ASides sides, ARun(side) for each; the first side of a
// round moves on by one each round, so that each side goes first in turn.
template <typename TRun>
void RotateRounds(int ARounds, int ASides, TRun ARun) {
  for (int round = 0; round < ARounds; ++round)
    for (int turn = 0; turn < ASides; ++turn) ARun((round + turn) % ASides);
}

// The console output (colours only on a terminal, so that piped output stays
// plain text), with every run that did not fail handed to Record for the
// program's summary.
class TRecordingReporter : public benchmark::ConsoleReporter {
 public:
  TRecordingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred) Record(r);
  }

 protected:
  virtual void Record(const Run& ARun) = 0;
  // The run that stands for its benchmark: the single run, or with
  // repetitions their median.
  static bool Representative(const Run& ARun) {
    return (ARun.run_type == Run::RT_Iteration && ARun.repetitions <= 1) ||
           (ARun.run_type == Run::RT_Aggregate && ARun.aggregate_name == "median");
  }
};

}  // namespace kelto::bench
