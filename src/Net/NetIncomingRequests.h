// TIncomingRequests: the requests a peer has sent on one link and this node
// has not answered yet. It counts them (reading pauses at MaxUnanswered, so a
// flood is read only as fast as it is answered), keeps each one's deadline
// for its handler, and makes sure each gets exactly one answer: the
// handler's result or, once the handler time-out has passed, the time-out
// answer, whichever comes first.
//
// Admit, Register, TakeExpired, ArmTimer and Close run on the link's strand;
// Claim, AnswerWritten and Count on any thread. Once closed (the link has
// ended) nothing is counted or timed any more.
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

  TIncomingRequests(const TStrand& AStrand, int AMaxUnanswered, std::chrono::milliseconds AHandlerTimeout);
  TIncomingRequests(const TIncomingRequests&) = delete;
  TIncomingRequests& operator=(const TIncomingRequests&) = delete;

  // Counts a request just read. False when reading must pause until an
  // answer has gone out.
  bool Admit();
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
  // An answer has been written: true when paused reading may resume.
  bool AnswerWritten();
  // The link has ended: nothing is unanswered any more.
  void Close();

  int Count() const;

 private:
  const TStrand FStrand;
  const TStrandRole FRole{FStrand};
  const int FMaxUnanswered;
  const std::chrono::milliseconds FHandlerTimeout;

  asio::steady_timer FTimer GUARDED_BY(FRole);
  bool FTimerArmed GUARDED_BY(FRole) = false;
  uint64_t FNextSeq GUARDED_BY(FRole) = 0;

  mutable Mutex FLock;
  int FCount GUARDED_BY(FLock) = 0;
  bool FReadPaused GUARDED_BY(FLock) = false;
  // Not answered yet, oldest first (all share one time limit, so the first
  // one is always the next to expire).
  std::map<uint64_t, std::shared_ptr<TRequest>> FInFlight GUARDED_BY(FLock);
};

}  // namespace kelto
