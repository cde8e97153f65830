// Chain synchronisation's shared pieces: the four chains a node polls, the
// payload of a poll, the handling of one poll answer, and the role that says
// which archiver link polls.
//
// TSyncRole keeps the chain files to a single writer: at most one link holds
// the role at a time, every grant carries a new epoch, and the answer of a
// poll is applied (count, append, hand-over to the balance cache's feed, and
// the poll that follows at once) as one step: steps never overlap, and a
// step runs only for the holder of the current epoch; the feed applies the
// steps' transactions in the order handed over. A link that loses the role
// can therefore never append: its late answers find a stale epoch. The
// holders are the node client's links; the role only compares their
// addresses. Any thread may call it.
//
// ApplyChainAnswer touches the chain files and the balance cache, so
// InitChainData must have run; callers run it inside a step of the role, and
// let the cache's feed apply what it handed over after the step.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Sync.h"
#include "Platform/Text.h"

namespace kelto {

class TClientConnection;
class TNodeClient;

struct TChainInfo {
  uint8_t Code;             // the poll's request code
  const std::string* File;  // the record type's path variable
  size_t RecordSize;
};

// In the order the polls start: rewards, transactions, accounts, validations.
const std::array<TChainInfo, 4>& SyncChains();
// The position of a poll code in SyncChains, or -1.
int SyncChainIndex(uint8_t ACode);

// The 8-byte little-endian record count of the chain's file (its next index).
// Raises what the count raises (a damaged file: EAssertionFailed).
TBytes GetBlocksCountBytes(const TChainInfo& AChain, uint64_t* ACount = nullptr);
// The same payload for a count already known.
TBytes CountBytes(uint64_t ACount);

enum class TChainAnswer : uint8_t {
  Applied,       // whole records (possibly none) appended; poll again soon
  Refused,       // not whole records; nothing written; poll again after a pause
  Misplaced,     // the file no longer ends where the poll asked from; dropped
  LocalFailure,  // the local file could not be counted or written; tried again later
};

// Learns the result of an answer as soon as the file is written (or the
// answer is turned away), before the cache is fed, so the next poll can travel
// meanwhile. ANextIndex is the file's record count after an Applied append:
// the index the next poll asks from.
using TAnswerOutcome = std::function<void(TChainAnswer AResult, uint64_t ANextIndex, const std::string& AError)>;

// The memory of an answer's payload, once it is no longer needed.
using TRoomBack = std::function<void(TBytes ARoom)>;

// Appends the answer to a poll of AChain that asked from AAskedFrom, and hands
// its transactions to the balance cache's feed under their new indexes (a
// transaction the cache refuses is logged and skipped); the caller calls
// DataCache->Feed().Drain() once its step is over. AError receives the
// reason when the result is Refused or LocalFailure. Given ARoomBack, the
// payload goes to it before AOutcome runs, and the feed reads the
// transactions back from the file; else the feed takes the payload, and hands
// it to ACacheRoomBack (when given) once the cache holds its transactions, on
// whichever thread fed the cache. A payload that never reaches the feed (a
// refused or misplaced answer, a failed append) goes to ARoomBack, or else
// to ACacheRoomBack, before AOutcome runs.
TChainAnswer ApplyChainAnswer(const TChainInfo& AChain, uint64_t AAskedFrom, TBytes APayload, std::string& AError,
                              const TAnswerOutcome& AOutcome = {}, const TRoomBack& ARoomBack = {},
                              TRoomBack ACacheRoomBack = {});

class TSyncRole {
 public:
  // Grants the role to AHolder when nobody holds it and granting is open;
  // returns the new epoch, or 0 when the role was not granted.
  uint64_t Grant(const TClientConnection* AHolder);
  // Opens granting to any link, first granting the role to AHolder (the
  // start-up choice; may be null) when nobody holds it. Returns its epoch or 0.
  uint64_t OpenWith(const TClientConnection* AHolder);
  // Takes the role from AHolder; true when AHolder held it. Waits for a
  // RunIfCurrent step under way, not for a TryRunIfCurrent one.
  bool Revoke(const TClientConnection* AHolder);
  // The epoch held by AHolder, or 0.
  uint64_t EpochOf(const TClientConnection* AHolder);
  // The same without waiting for the lock (it may be held for a whole
  // answer); a stale view only delays or drops one poll, whose answer is
  // checked under the lock anyway.
  bool HoldsNow(const TClientConnection* AHolder, uint64_t AEpoch) const {
    return AEpoch != 0 && FHolderNow.load() == AHolder && FEpochNow.load() == AEpoch;
  }

  // Runs AWork as a step when AHolder holds epoch AEpoch, and tells whether
  // it ran; waits for a step under way. The role cannot change while AWork
  // runs (a revoke or grant waits for it), so AWork must not revoke or grant
  // it; it runs on the task pool, where a failed send only posts the link's
  // end to the strand. Answers are applied this way or by TryRunIfCurrent,
  // so no two links ever write a chain file.
  template <typename F>
  bool RunIfCurrent(const TClientConnection* AHolder, uint64_t AEpoch, F&& AWork) {
    MutexLock step(FStepLock);
    MutexLock lock(FLock);
    if (!IsCurrent(AHolder, AEpoch)) return false;
    AWork();
    return true;
  }

  enum class TStep : uint8_t { Ran, NotCurrent, Busy };
  // The same for a thread that must not wait (a connection's strand): Busy,
  // without running AWork, while another step is under way. The role is
  // checked as the step begins and may be revoked while AWork runs, so AWork
  // may send (a send that fails ends the link, and the role, at once). The
  // step still completes, and the next holder's steps start only after it: a
  // poll that next holder counted before this step's append gets an answer
  // that no longer fits the file, which is dropped, never appended twice.
  template <typename F>
  TStep TryRunIfCurrent(const TClientConnection* AHolder, uint64_t AEpoch, F&& AWork) {
    if (!FStepLock.try_lock()) return TStep::Busy;
    bool current;
    {
      MutexLock lock(FLock);
      current = IsCurrent(AHolder, AEpoch);
    }
    if (current) {
      try {
        AWork();
      } catch (...) {
        FStepLock.unlock();
        throw;
      }
    }
    FStepLock.unlock();
    return current ? TStep::Ran : TStep::NotCurrent;
  }

 private:
  bool IsCurrent(const TClientConnection* AHolder, uint64_t AEpoch) const EXCLUSIVE_LOCKS_REQUIRED(FLock) {
    return AEpoch != 0 && FHolder == AHolder && FEpoch == AEpoch;
  }

  // The node client declares its own lock before FLock.
  friend class TNodeClient;

  // Held for a whole step. A step on a strand may end its link (a send that
  // fails), and with it the role, so it comes before every lock of the
  // client, not only before FLock.
  Mutex FStepLock ACQUIRED_BEFORE(FLock);
  Mutex FLock;
  const TClientConnection* FHolder GUARDED_BY(FLock) = nullptr;
  uint64_t FEpoch GUARDED_BY(FLock) = 0;
  bool FOpen GUARDED_BY(FLock) = false;
  // Copies of FHolder and FEpoch, written under FLock.
  std::atomic<const TClientConnection*> FHolderNow{nullptr};
  std::atomic<uint64_t> FEpochNow{0};
};

}  // namespace kelto
