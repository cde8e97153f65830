// The balance cache's feed: the transactions the chain synchronisation
// appends to "txn.db" reach the cache through it, in the order appended, off
// the path that receives and appends them, so the next poll travels while the
// cache takes the last answer in.
//
// A writer opens a batch before it appends (Open), then hands the batch its
// transactions (Publish, PublishAppended) or gives it up (Abandon). Whoever
// calls Drain applies the batches handed over, one after the other; a caller
// that publishes calls Drain afterwards, once it holds nothing a reader of
// the cache may wait for. Every reader of the cache goes through CatchUp first
// (the cache's own operations do): it returns once every batch opened before
// it was called has been applied, applying them itself when nobody else is,
// so no reader ever sees the file hold a transaction the cache lacks. A
// reader applies those batches and no others: the ones opened after it are
// left to the writer's Drain, so a read beside a stream of large answers
// waits for its own batches only.
//
// A batch carries its transactions, and may name who takes their memory
// back once the cache holds them; or it names where they lie in "txn.db" as
// the append left it open: the feed then reads them back from that file, a
// run at a time, so the memory of a large answer is free again as soon as it
// is appended (and no descriptor is needed to read it back). What is handed
// over and not yet applied is bounded: a batch waits to be handed over while
// the batches before it count more than MaxBacklogBytes of transactions
// between them (a batch alone may be larger), so the cache is never more than
// about one large answer behind the file.
//
// Open, the two Publish and Abandon come from one writer at a time (the
// chain synchronisation's step), each Open followed by exactly one of the
// others before the next. Drain, CatchUp and HasRoomFor: any thread, holding
// no lock the cache or the notes take. The notes (a transaction skipped) and
// the memory's return run without the feed's or the cache's lock, and read
// nothing of the cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Sync.h"
#include "Platform/Text.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

class TDataCahe;
namespace blockdata {
class TAppendedFile;
}

class TCacheFeed {
 public:
  // A transaction the cache refused (it stays out, as it would have had it
  // been applied at once), or the first of a run that could not be read back.
  using TSkipped = std::function<void(uint64_t AId, const std::string& AWhy)>;
  // Takes back the memory of a batch's transactions.
  using TReturn = std::function<void(TBytes APayload)>;

  static constexpr size_t MaxBacklogBytes = size_t{8} << 20;

  explicit TCacheFeed(TDataCahe& ACache) : FCache(ACache) {}
  TCacheFeed(const TCacheFeed&) = delete;
  TCacheFeed& operator=(const TCacheFeed&) = delete;

  // The next batch; a reader's CatchUp from now on waits for it.
  uint64_t Open() LOCKS_EXCLUDED(FLock);
  // Whether a batch of ABytes would be taken now, without waiting for room.
  bool HasRoomFor(size_t ABytes) LOCKS_EXCLUDED(FLock);
  // Hands batch ABatch the transactions of APayload (whole records), from id
  // AFirstId on. Waits (applying batches itself when nobody else does) while
  // the batches before it are too many. AReturn, when given, gets APayload
  // once the cache has taken its transactions (or failed to), on whichever
  // thread applied the batch.
  void Publish(uint64_t ABatch, uint64_t AFirstId, TBytes APayload, TSkipped ASkipped = {}, TReturn AReturn = {})
      LOCKS_EXCLUDED(FLock);
  // The same for the ACount transactions from id AFirstId on that AFile, the
  // file they were appended to, holds.
  void PublishAppended(uint64_t ABatch, uint64_t AFirstId, uint64_t ACount,
                       std::shared_ptr<const blockdata::TAppendedFile> AFile, TSkipped ASkipped = {})
      LOCKS_EXCLUDED(FLock);
  // Batch ABatch brings no transaction.
  void Abandon(uint64_t ABatch) LOCKS_EXCLUDED(FLock);

  // Applies the batches handed over until none is left; returns at once
  // while another thread applies them all (that thread takes the new ones
  // too). While a reader applies the batches opened before it, waits for it
  // and then applies the rest.
  void Drain() LOCKS_EXCLUDED(FLock);
  // The same, but never waits, and stops before a batch of more than
  // AMaxBytes of transactions: true when it left one (also one a reader
  // under way leaves; the caller has it drained elsewhere), for a thread
  // that must not be held long.
  bool DrainUpTo(size_t AMaxBytes) LOCKS_EXCLUDED(FLock);
  // Returns once every batch opened before the call has been applied.
  void CatchUp() LOCKS_EXCLUDED(FLock);

 private:
  struct TBatch {
    uint64_t Id = 0;
    uint64_t FirstId = 0;
    uint64_t Count = 0;
    TBytes Payload;                             // empty: read from File
    std::shared_ptr<const blockdata::TAppendedFile> File;  // "txn.db", open since the append
    TSkipped Skipped;
    TReturn Return;
    size_t Bytes() const;
  };

  void Hand(TBatch ABatch) LOCKS_EXCLUDED(FLock);
  bool RoomFor(size_t ABytes) const EXCLUSIVE_LOCKS_REQUIRED(FLock);
  void Push(TBatch ABatch) EXCLUSIVE_LOCKS_REQUIRED(FLock);
  void Apply(TBatch& ABatch) LOCKS_EXCLUDED(FLock);
  // The drainer's loop, once FDraining is taken: applies the queued batches
  // up to FDrainThrough, stopping before one of more than AMaxBytes. True
  // when it left batches in the queue.
  bool DrainQueued(size_t AMaxBytes) LOCKS_EXCLUDED(FLock);
  // Whether a drainer under way leaves batches in the queue for others.
  bool DrainerLeavesSome() const EXCLUSIVE_LOCKS_REQUIRED(FLock);

  static constexpr uint64_t kAllBatches = UINT64_MAX;

  TDataCahe& FCache;
  Mutex FLock;
  CondVar FChanged;
  std::deque<TBatch> FQueue GUARDED_BY(FLock);
  // Transaction bytes of the batches queued or being applied.
  size_t FBacklog GUARDED_BY(FLock) = 0;
  bool FDraining GUARDED_BY(FLock) = false;
  // The last batch the drainer under way applies: a reader's, the last one
  // opened before it asked; a writer's, kAllBatches.
  uint64_t FDrainThrough GUARDED_BY(FLock) = kAllBatches;
  uint64_t FOpened GUARDED_BY(FLock) = 0;
  // Every batch up to this one is applied (batches are applied in order).
  uint64_t FApplied GUARDED_BY(FLock) = 0;
  // Copies of FOpened and FApplied, written under FLock: a reader with
  // nothing to wait for does not take the lock.
  std::atomic<uint64_t> FOpenedNow{0};
  std::atomic<uint64_t> FAppliedNow{0};
};

}  // namespace kelto
