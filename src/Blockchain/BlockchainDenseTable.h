// A compact map for millions of small records: the records lie in insertion
// order in fixed-size chunks, and an open-addressing index of 32-bit
// positions (linear probing over a power of two, kept at most half full)
// finds them by key. A record never moves once added, so a pointer to one
// stays valid for the table's life, and the index costs 8 to 16 bytes a
// record where slots holding the records would cost two to four records.
// Records are only added, never removed.
//
// TTraits names TKey and TRecord and gives
//   static bool Matches(const TRecord&, const TKey&);
//   static TKey KeyOf(const TRecord&);
// and THash is a callable uint64_t(const TKey&).
//
// Not locked: its owner locks. Used by the balance cache and by the index of
// "address.db".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Exceptions.h"

namespace kelto {

// Hashes of keys under a seed drawn from the secure random source for each
// instance: whoever picks the keys (addresses and tokens come from the
// network) cannot aim many of them at one run of an index.
class TSeededHash {
 public:
  TSeededHash();
  // Two words folded into one; every input bit reaches the result.
  uint64_t Mix(uint64_t a, uint64_t b) const;
  uint64_t Of(const std::array<uint8_t, 20>& AAddress) const {
    uint64_t w0, w1;
    uint32_t w2;
    std::memcpy(&w0, AAddress.data(), 8);
    std::memcpy(&w1, AAddress.data() + 8, 8);
    std::memcpy(&w2, AAddress.data() + 16, 4);
    return Mix(Mix(w0, w1), w2);
  }

 private:
  std::array<uint64_t, 4> FSeed;
};

template <typename TTraits, typename THash>
class TDenseTable {
 public:
  using TKey = typename TTraits::TKey;
  using TRecord = typename TTraits::TRecord;
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit TDenseTable(THash AHash = THash()) : FHash(std::move(AHash)) {}

  size_t Size() const { return FSize; }
  TRecord& At(uint32_t APos) { return FChunks[APos / kChunk][APos % kChunk]; }
  const TRecord& At(uint32_t APos) const { return FChunks[APos / kChunk][APos % kChunk]; }

  // The position of the indexed record of AKey, or kNone.
  uint32_t Find(const TKey& AKey) const {
    if (FSlots.empty()) return kNone;
    return FSlots[Probe(FSlots, AKey)];
  }

  // Starts loading the index slot where AKey's run begins, so that several
  // look-ups wait for memory together rather than in turn.
  void Prefetch(const TKey& AKey) const {
    if (!FSlots.empty()) __builtin_prefetch(&FSlots[static_cast<size_t>(FHash(AKey)) & (FSlots.size() - 1)]);
  }

  // Makes room for AMore records, so that the next AMore Appends allocate
  // nothing and cannot fail. When an allocation fails the table is as it was.
  void Reserve(size_t AMore) {
    const size_t total = FSize + AMore;
    if (total >= kNone) throw ERangeError();
    const size_t chunks = (total + kChunk - 1) / kChunk;
    if (chunks > FChunks.size()) {
      FChunks.reserve(chunks);
      while (FChunks.size() < chunks) FChunks.push_back(std::make_unique<TRecord[]>(kChunk));
    }
    if (total * 2 <= FSlots.size()) return;
    size_t capacity = FSlots.empty() ? 64 : FSlots.size();
    while (capacity < total * 2) capacity *= 2;
    std::vector<uint32_t> slots(capacity, kNone);
    for (uint32_t pos = 0; pos < FSize; ++pos) {
      uint32_t& slot = slots[Probe(slots, TTraits::KeyOf(At(pos)))];
      if (slot == kNone) slot = pos;  // the earlier of two equal keys stays found
    }
    FSlots.swap(slots);
  }

  // Adds ARecord at position Size() and returns that position. When
  // AIndexed, its key must be missing and the record is found by it from now
  // on; otherwise it only takes its position (a later copy of a key).
  uint32_t Append(const TRecord& ARecord, bool AIndexed = true) {
    Reserve(1);
    const auto pos = static_cast<uint32_t>(FSize);
    At(pos) = ARecord;
    ++FSize;
    if (AIndexed) FSlots[Probe(FSlots, TTraits::KeyOf(ARecord))] = pos;
    return pos;
  }

  // The bytes the table holds on the heap.
  size_t MemoryBytes() const {
    return FChunks.capacity() * sizeof(void*) + FChunks.size() * kChunk * sizeof(TRecord) +
           FSlots.capacity() * sizeof(uint32_t);
  }

 private:
  static constexpr size_t kChunk = 4096;

  // The slot that holds AKey's position, or the empty slot that ends its run.
  // At least half of ASlots is empty, so the loop ends.
  size_t Probe(const std::vector<uint32_t>& ASlots, const TKey& AKey) const {
    const size_t mask = ASlots.size() - 1;
    for (size_t i = static_cast<size_t>(FHash(AKey)) & mask;; i = (i + 1) & mask)
      if (ASlots[i] == kNone || TTraits::Matches(At(ASlots[i]), AKey)) return i;
  }

  THash FHash;
  std::vector<std::unique_ptr<TRecord[]>> FChunks;
  std::vector<uint32_t> FSlots;
  size_t FSize = 0;
};

}  // namespace kelto
