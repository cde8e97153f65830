// The balance cache's size and speed at a million addresses, against the
// layout it replaced (one 40-byte slot per entry in a half-full table, kept
// below as the baseline), side by side in one run:
//   - "token 7": 500,000 sends of token 7 between a million addresses (each
//     transaction a pair of its own) with the fee in token 0: five entries a
//     transaction (spent and received of token 7, the fee, both latest ids).
//   - "token 0": 500,000 sends of token 0 between random pairs of a million
//     addresses.
// Bytes per entry are the heap the cache holds (mallinfo2, before and after
// filling a fresh cache) over its entries; speed is nanoseconds per
// transaction over the whole fill. Rounds alternate the layouts; the medians
// and their ratios are printed at the end.
//   bench_cache [rounds]

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchKit.h"
#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainTxn.h"
#include "Platform/Checked.h"
#include "Platform/Sync.h"

namespace kelto {
namespace {

// ---- The layout before: a 32-byte key and its value in one slot. ----
namespace before {

using TCacheKey = bench::TFormerCacheKey;
using THash = bench::TFormerCacheHash;

class TTable {
 public:
  size_t Size() const { return FSize; }
  uint64_t* Find(const TCacheKey& AKey) {
    if (FSlots.empty()) return nullptr;
    TSlot& s = FSlots[Probe(FSlots, AKey)];
    return s.Key.Filled ? &s.Value : nullptr;
  }
  void Prefetch(const TCacheKey& AKey) const {
    if (!FSlots.empty()) __builtin_prefetch(&FSlots[static_cast<size_t>(FHash(AKey)) & (FSlots.size() - 1)]);
  }
  void Reserve(size_t AMore) {
    const size_t need = (FSize + AMore) * 2;
    if (need <= FSlots.size()) return;
    size_t capacity = FSlots.empty() ? 64 : FSlots.size();
    while (capacity < need) capacity *= 2;
    std::vector<TSlot> slots(capacity);
    for (const TSlot& s : FSlots)
      if (s.Key.Filled) slots[Probe(slots, s.Key)] = s;
    FSlots.swap(slots);
  }
  void Insert(const TCacheKey& AKey, uint64_t AValue) {
    Reserve(1);
    TSlot& s = FSlots[Probe(FSlots, AKey)];
    s.Key = AKey;
    s.Value = AValue;
    ++FSize;
  }

 private:
  struct TSlot {
    TCacheKey Key;
    uint64_t Value = 0;
  };
  size_t Probe(const std::vector<TSlot>& ASlots, const TCacheKey& AKey) const {
    const size_t mask = ASlots.size() - 1;
    for (size_t i = static_cast<size_t>(FHash(AKey)) & mask;; i = (i + 1) & mask)
      if (!ASlots[i].Key.Filled || ASlots[i].Key == AKey) return i;
  }
  THash FHash;
  std::vector<TSlot> FSlots;
  size_t FSize = 0;
};

class TStaging {
 public:
  explicit TStaging(TTable& AData) : FData(AData) { FData.Reserve(5); }
  void Add(const TCacheKey& AKey, uint64_t AValue) {
    TChange& c = Change(AKey);
    c.Value = CheckedAdd(c.Value, AValue);
  }
  void Set(const TCacheKey& AKey, uint64_t AValue) { Change(AKey).Value = AValue; }
  void Commit() {
    for (size_t i = 0; i < FCount; ++i) {
      const TChange& c = FChanges[i];
      if (c.Slot)
        *c.Slot = c.Value;
      else
        FData.Insert(c.Key, c.Value);
    }
  }

 private:
  struct TChange {
    TCacheKey Key;
    uint64_t* Slot;
    uint64_t Value;
  };
  TChange& Change(const TCacheKey& AKey) {
    for (size_t i = 0; i < FCount; ++i)
      if (FChanges[i].Key == AKey) return FChanges[i];
    uint64_t* slot = FData.Find(AKey);
    FChanges[FCount] = TChange{AKey, slot, slot ? *slot : 0};
    return FChanges[FCount++];
  }
  TTable& FData;
  TChange FChanges[5];
  size_t FCount = 0;
};

// The cache's transaction form as it was, under the same kind of lock.
class TCache {
 public:
  void UpdateCache(const TMemBlock<TTxn>& ATxn, uint64_t ATxId) {
    const TTxn& tx = ATxn.Data;
    const TAddressBlock& sender = tx.Sender.Address;
    const TAddressBlock& receiver = tx.Receiver.Address;
    const TCacheKey senderBlock = TCacheKey::Of(sender, cdnBlockId, 0);
    const TCacheKey receiverBlock = TCacheKey::Of(receiver, cdnBlockId, 0);
    MutexLock lock(FLock);
    TStaging stage(FData);
    FData.Prefetch(senderBlock);
    FData.Prefetch(receiverBlock);
    if (tx.TxnType == txSend) {
      const auto amount = CheckedCast<uint64_t>(tx.Amount);
      const auto token = CheckedCast<uint64_t>(tx.TokenId);
      const TCacheKey spent = TCacheKey::Of(sender, cdnDecBalance, token);
      const TCacheKey received = TCacheKey::Of(receiver, cdnIncBalance, token);
      FData.Prefetch(spent);
      FData.Prefetch(received);
      stage.Add(spent, amount);
      stage.Add(received, amount);
    }
    stage.Add(TCacheKey::Of(sender, cdnDecBalance, CheckedCast<uint64_t>(tx.Fee.TokenFee1Id)),
              CheckedCast<uint64_t>(tx.Fee.Fee1));
    stage.Set(senderBlock, ATxId);
    stage.Set(receiverBlock, ATxId);
    stage.Commit();
  }
  size_t Entries() {
    MutexLock lock(FLock);
    return FData.Size();
  }

 private:
  Mutex FLock;
  TTable FData GUARDED_BY(FLock);
};

}  // namespace before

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
  double BytesPerEntry;
  size_t Entries;
};

template <typename TCacheType, typename TCount>
TResult Fill(const std::vector<TMemBlock<TTxn>>& ATxns, TCount ACount) {
  const size_t heap0 = bench::HeapInUse();
  auto cache = std::make_unique<TCacheType>();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < ATxns.size(); ++i) cache->UpdateCache(ATxns[i], i);
  const auto end = std::chrono::steady_clock::now();
  const size_t heap1 = bench::HeapInUse();
  const size_t entries = ACount(*cache);
  return TResult{std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(ATxns.size()),
                 static_cast<double>(heap1 - heap0) / static_cast<double>(entries), entries};
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  for (const bool token7 : {true, false}) {
    const auto txns = Workload(token7);
    std::vector<double> oldNs, newNs, oldBytes, newBytes;
    size_t oldEntries = 0, newEntries = 0;
    bench::AlternateRounds(rounds, [&](bool before) {
      if (before) {
        const TResult r = Fill<before::TCache>(txns, [](before::TCache& c) { return c.Entries(); });
        oldNs.push_back(r.NsPerTxn);
        oldBytes.push_back(r.BytesPerEntry);
        oldEntries = r.Entries;
      } else {
        const TResult r = Fill<TDataCahe>(txns, [](TDataCahe& c) { return c.Stats().Entries; });
        newNs.push_back(r.NsPerTxn);
        newBytes.push_back(r.BytesPerEntry);
        newEntries = r.Entries;
      }
    });
    std::printf("%s: 500000 transactions, %zu entries (before: %zu)\n",
                token7 ? "token 7, fee in token 0, a pair per transaction" : "token 0, random pairs of 1000000",
                newEntries, oldEntries);
    std::printf("  bytes per entry: before %.1f, now %.1f (now/before %.2f)\n", bench::Median(oldBytes), bench::Median(newBytes),
                bench::Median(newBytes) / bench::Median(oldBytes));
    std::printf("  ns per transaction: before %.0f, now %.0f (speed now/before %.2f)\n", bench::Median(oldNs),
                bench::Median(newNs), bench::Median(oldNs) / bench::Median(newNs));
  }
  return 0;
}
