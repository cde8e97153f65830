#include "Blockchain/BlockchainCacheFeed.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainTxn.h"
#include "Platform/Exceptions.h"

namespace kelto {

uint64_t TCacheFeed::Open() {
  MutexLock lock(FLock);
  FOpenedNow.store(++FOpened);
  return FOpened;
}

bool TCacheFeed::RoomFor(size_t ABytes) const { return FBacklog == 0 || FBacklog + ABytes <= MaxBacklogBytes; }

bool TCacheFeed::HasRoomFor(size_t ABytes) {
  MutexLock lock(FLock);
  return RoomFor(ABytes);
}

size_t TCacheFeed::TBatch::Bytes() const { return static_cast<size_t>(Count) * sizeof(TTxn); }

void TCacheFeed::Push(TBatch ABatch) {
  const size_t bytes = ABatch.Bytes();
  FQueue.push_back(std::move(ABatch));
  FBacklog += bytes;
  FChanged.NotifyAll();
}

void TCacheFeed::Publish(uint64_t ABatch, uint64_t AFirstId, TBytes APayload, TSkipped ASkipped, TReturn AReturn) {
  const uint64_t count = APayload.size() / sizeof(TTxn);
  Hand(TBatch{ABatch, AFirstId, count, std::move(APayload), nullptr, std::move(ASkipped), std::move(AReturn)});
}

void TCacheFeed::PublishAppended(uint64_t ABatch, uint64_t AFirstId, uint64_t ACount,
                                 std::shared_ptr<const blockdata::TAppendedFile> AFile, TSkipped ASkipped) {
  Hand(TBatch{ABatch, AFirstId, ACount, {}, std::move(AFile), std::move(ASkipped), {}});
}

void TCacheFeed::Hand(TBatch ABatch) {
  const size_t bytes = ABatch.Bytes();
  for (;;) {
    {
      MutexLock lock(FLock);
      // Waits for a drainer under way; with none, applies the backlog itself.
      FChanged.Wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(FLock) { return RoomFor(bytes) || !FDraining; });
      if (RoomFor(bytes)) return Push(std::move(ABatch));
    }
    Drain();
  }
}

void TCacheFeed::Abandon(uint64_t ABatch) {
  MutexLock lock(FLock);
  // Through the queue, so the batches before it are still applied first.
  Push(TBatch{ABatch, 0, 0, {}, nullptr, {}, {}});
}

void TCacheFeed::Apply(TBatch& ABatch) {
  // Read back in runs of about 340 KB, each applied while it is still in the
  // processor's caches.
  constexpr uint64_t kRun = 1024;
  std::vector<std::pair<uint64_t, std::string>> skipped;
  if (!ABatch.Payload.empty()) {
    const auto giveBack = [&ABatch] {
      try {
        if (ABatch.Return) ABatch.Return(std::move(ABatch.Payload));
      } catch (...) {
        // Memory not taken back is only freed.
      }
    };
    try {
      FCache.ApplyRecords(ABatch.Payload.data(), ABatch.Payload.size(), ABatch.FirstId, skipped);
    } catch (...) {
      giveBack();
      throw;
    }
    giveBack();
  } else {
    for (uint64_t done = 0; done < ABatch.Count;) {
      const uint64_t first = ABatch.FirstId + done;
      const uint64_t amount = std::min(kRun, ABatch.Count - done);
      uint64_t got = 0;
      try {
        if (!ABatch.File) throw EStreamError("Stream read error");
        const TBytes run = ABatch.File->Read(first * sizeof(TTxn), static_cast<size_t>(amount) * sizeof(TTxn));
        got = run.size() / sizeof(TTxn);
        FCache.ApplyRecords(run.data(), static_cast<size_t>(got) * sizeof(TTxn), first, skipped);
        if (got < amount) throw EStreamError("Stream read error");
      } catch (const std::exception& e) {
        // Only a file cut behind the node's back, or a failing disk, gets here.
        skipped.emplace_back(first + got, "the " + std::to_string(amount - got) +
                                              " transactions from it on could not be read back: " + e.what());
      }
      done += amount;
    }
  }
  for (const auto& [id, why] : skipped) {
    try {
      if (ABatch.Skipped) ABatch.Skipped(id, why);
    } catch (...) {
      // A note that fails must not keep the batches after it from the cache.
    }
  }
}

bool TCacheFeed::DrainerLeavesSome() const {
  return FDraining && FDrainThrough != kAllBatches && !FQueue.empty() && FQueue.back().Id > FDrainThrough;
}

void TCacheFeed::Drain() {
  {
    MutexLock lock(FLock);
    // A reader under way stops at its own batches: what comes after them is
    // this call's, once the reader is done.
    FChanged.Wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(FLock) { return !DrainerLeavesSome(); });
    if (FDraining || FQueue.empty()) return;
    FDraining = true;
    FDrainThrough = kAllBatches;
  }
  DrainQueued(SIZE_MAX);
}

bool TCacheFeed::DrainUpTo(size_t AMaxBytes) {
  {
    MutexLock lock(FLock);
    if (FDraining) return DrainerLeavesSome();
    if (FQueue.empty()) return false;
    FDraining = true;
    FDrainThrough = kAllBatches;
  }
  return DrainQueued(AMaxBytes);
}

bool TCacheFeed::DrainQueued(size_t AMaxBytes) {
  for (;;) {
    TBatch batch;
    {
      MutexLock lock(FLock);
      if (FQueue.empty() || FQueue.front().Id > FDrainThrough || FQueue.front().Bytes() > AMaxBytes) {
        FDraining = false;
        FChanged.NotifyAll();
        return !FQueue.empty();
      }
      batch = std::move(FQueue.front());
      FQueue.pop_front();
    }
    try {
      Apply(batch);
    } catch (...) {
      // ApplyRecords turns every refusal into a note; only memory can fail
      // here, and the batch is then as far as it got: the ones after it
      // still go in.
    }
    {
      MutexLock lock(FLock);
      FBacklog -= batch.Bytes();
      FApplied = batch.Id;
      FAppliedNow.store(batch.Id);
      FChanged.NotifyAll();
    }
  }
}

void TCacheFeed::CatchUp() {
  const uint64_t target = FOpenedNow.load();
  if (FAppliedNow.load() >= target) return;
  for (;;) {
    {
      MutexLock lock(FLock);
      // A batch opened and not handed over yet is being appended: its writer
      // publishes it shortly. A drainer under way applies the batches in
      // order, this reader's among them, or leaves them to it.
      FChanged.Wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(FLock) {
        return FApplied >= target || (!FDraining && !FQueue.empty() && FQueue.front().Id <= target);
      });
      if (FApplied >= target) return;
      // Only the batches opened before this read: those opened since are
      // for the writer's Drain (or their own readers) to apply.
      FDraining = true;
      FDrainThrough = target;
    }
    DrainQueued(SIZE_MAX);
  }
}

}  // namespace kelto
