// TIncomingRequests: the requests a peer has sent on one link and this node
// has not answered yet, the one count of what the link owes. It keeps each
// one's deadline for its handler, makes sure each gets exactly one answer
// (the handler's result or, once the handler time-out has passed, the
// time-out answer, whichever comes first), and tells when the link may be
// read on: not while MaxUnanswered requests wait for their answers (so a
// flood is read only as fast as it is answered), nor while MaxRangesOwed
// record-range answers (code 2) have not gone into the socket, nor, while the
// link owes any, when every link of the process together owes the process's
// bound (TAnswerBudget, which this table keeps in step with its own count):
// a peer that asks and does not read its answers would otherwise have the
// node hold them for it, link after link.
//
// Admit, MayRead, Register, TakeExpired, ArmTimer and Close run on the link's
// strand; Claim, AnswerWritten, Paused and Count on any thread. Once closed
// (the link has ended) nothing is counted or timed any more, and what the
// link owed is given back to the process's count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <asio/steady_timer.hpp>

#include "Net/NetFrame.h"
#include "Net/NetStrand.h"
#include "Platform/Sync.h"

namespace kelto {

class TIncomingRequests {
 public:
  struct TRequest {
    int64_t ID = 0;
    bool Log = false;  // its answer goes out as code 1 and is logged
    uint64_t Seq = 0;
    std::chrono::steady_clock::time_point Deadline;
    std::atomic<bool> Answered{false};
  };

  TIncomingRequests(const TStrand& AStrand, int AMaxUnanswered, size_t AMaxRangesOwed, size_t AProcessRangesOwed,
                    std::chrono::milliseconds AHandlerTimeout);
  ~TIncomingRequests();
  TIncomingRequests(const TIncomingRequests&) = delete;
  TIncomingRequests& operator=(const TIncomingRequests&) = delete;

  // Counts a request just read.
  void Admit(const TResponseData& ARequest);
  // Whether the link may read its next frame. When not, reading is paused:
  // AnswerWritten says when to ask again, and AResume runs (on any thread,
  // so it must only hand work on to the strand) once the process's count
  // has come down.
  bool MayRead(std::function<void()> AResume);
  // Reading is paused by MayRead and not yet asked again.
  bool Paused() const;
  // The admitted request, due within the handler time-out from now.
  std::shared_ptr<TRequest> Register(const TResponseData& ARequest);
  // The handler's result is in: true when it is the request's one answer.
  bool Claim(const std::shared_ptr<TRequest>& ARequest);
  // The requests whose time is up, each claimed for the time-out answer.
  std::vector<std::shared_ptr<TRequest>> TakeExpired();
  // Runs AOnDue on the strand when the earliest deadline passes, unless the
  // timer is already armed or nothing is waiting. AOnDue must keep this
  // table alive until it runs (it holds the link).
  void ArmTimer(std::function<void()> AOnDue);
  // An answer has been written (ARange: to a record-range request): true when
  // reading was paused, and may now go on.
  bool AnswerWritten(bool ARange);
  // The link has ended: nothing is unanswered any more.
  void Close();

  int Count() const;

 private:
  const TStrand FStrand;
  const TStrandRole FRole{FStrand};
  const int FMaxUnanswered;
  const size_t FMaxRangesOwed;
  const size_t FProcessRangesOwed;
  const std::chrono::milliseconds FHandlerTimeout;

  asio::steady_timer FTimer GUARDED_BY(FRole);
  bool FTimerArmed GUARDED_BY(FRole) = false;
  uint64_t FNextSeq GUARDED_BY(FRole) = 0;

  mutable Mutex FLock;
  int FCount GUARDED_BY(FLock) = 0;
  // Of those, record-range requests; each is counted in TAnswerBudget too.
  size_t FRangesOwed GUARDED_BY(FLock) = 0;
  // Reading is paused; AtCount: because MaxUnanswered requests wait.
  bool FReadPaused GUARDED_BY(FLock) = false;
  bool FPausedAtCount GUARDED_BY(FLock) = false;
  bool FClosed GUARDED_BY(FLock) = false;
  // Not answered yet, oldest first (all share one time limit, so the first
  // one is always the next to expire).
  std::map<uint64_t, std::shared_ptr<TRequest>> FInFlight GUARDED_BY(FLock);
};

}  // namespace kelto
