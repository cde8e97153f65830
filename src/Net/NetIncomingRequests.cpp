#include "Net/NetIncomingRequests.h"

#include "Net/NetAnswerBudget.h"

namespace kelto {

TIncomingRequests::TIncomingRequests(const TStrand& AStrand, int AMaxUnanswered, size_t AMaxRangesOwed,
                                     size_t AProcessRangesOwed, std::chrono::milliseconds AHandlerTimeout)
    : FStrand(AStrand),
      FMaxUnanswered(AMaxUnanswered),
      FMaxRangesOwed(AMaxRangesOwed),
      FProcessRangesOwed(AProcessRangesOwed),
      FHandlerTimeout(AHandlerTimeout),
      FTimer(FStrand) {}

TIncomingRequests::~TIncomingRequests() {
  size_t owed;
  {
    MutexLock lock(FLock);
    owed = FRangesOwed;
  }
  if (owed > 0) TAnswerBudget::Get().Give(owed);
}

void TIncomingRequests::Admit(const TResponseData& ARequest) {
  FRole.AssertOnStrand();
  const bool range = IsRecordRangeCode(ARequest.RequestData.Code);
  {
    MutexLock lock(FLock);
    if (FClosed) return;
    ++FCount;
    if (range) ++FRangesOwed;
  }
  // Owed from now until the answer has gone into the socket.
  if (range) TAnswerBudget::Get().Take();
}

bool TIncomingRequests::MayRead(std::function<void()> AResume) {
  FRole.AssertOnStrand();
  {
    MutexLock lock(FLock);
    // Back-pressure: the peer's bytes wait in TCP until an answer goes out.
    FPausedAtCount = FCount >= FMaxUnanswered;
    FReadPaused = FPausedAtCount || FRangesOwed >= FMaxRangesOwed;
    if (FReadPaused) return false;
    // A link that owes nothing reads on (one request at a time, while the
    // process owes too many): the peers that take their answers stay served.
    if (FRangesOwed == 0) return true;
  }
  if (TAnswerBudget::Get().Below(FProcessRangesOwed, std::move(AResume))) return true;
  MutexLock lock(FLock);
  // Its own answers going out let it read on as well.
  if (FRangesOwed == 0) return true;
  FReadPaused = true;
  return false;
}

std::shared_ptr<TIncomingRequests::TRequest> TIncomingRequests::Register(const TResponseData& ARequest) {
  FRole.AssertOnStrand();
  auto request = std::make_shared<TRequest>();
  request->ID = ARequest.RequestData.ID;
  request->Log = !IsRecordRangeCode(ARequest.RequestData.Code);
  request->Seq = FNextSeq++;
  request->Deadline = std::chrono::steady_clock::now() + FHandlerTimeout;
  MutexLock lock(FLock);
  FInFlight.emplace(request->Seq, request);
  return request;
}

bool TIncomingRequests::Claim(const std::shared_ptr<TRequest>& ARequest) {
  if (ARequest->Answered.exchange(true)) return false;  // too late: the time-out answer went out
  MutexLock lock(FLock);
  FInFlight.erase(ARequest->Seq);
  return true;
}

std::vector<std::shared_ptr<TIncomingRequests::TRequest>> TIncomingRequests::TakeExpired() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<TRequest>> expired;
  {
    MutexLock lock(FLock);
    while (!FInFlight.empty() && FInFlight.begin()->second->Deadline <= now) {
      expired.push_back(std::move(FInFlight.begin()->second));
      FInFlight.erase(FInFlight.begin());
    }
  }
  std::erase_if(expired, [](const std::shared_ptr<TRequest>& r) { return r->Answered.exchange(true); });
  return expired;
}

void TIncomingRequests::ArmTimer(std::function<void()> AOnDue) {
  FRole.AssertOnStrand();
  if (FTimerArmed) return;
  std::chrono::steady_clock::time_point at;
  {
    MutexLock lock(FLock);
    if (FInFlight.empty()) return;
    at = FInFlight.begin()->second->Deadline;
  }
  FTimerArmed = true;
  FTimer.expires_at(at);
  FTimer.async_wait([this, onDue = std::move(AOnDue)](const asio::error_code& ec) {
    FRole.AssertOnStrand();
    FTimerArmed = false;
    if (!ec) onDue();
  });
}

bool TIncomingRequests::AnswerWritten(bool ARange) {
  bool owed = false;
  bool resume = false;
  {
    MutexLock lock(FLock);
    if (FClosed) return false;
    if (FCount > 0) --FCount;
    if (ARange && FRangesOwed > 0) {
      --FRangesOwed;
      owed = true;
    }
    // Another answer leaves a pause for the process's count as it was.
    resume = FReadPaused && (owed || (FPausedAtCount && FCount < FMaxUnanswered));
    if (resume) FReadPaused = false;
  }
  if (owed) TAnswerBudget::Get().Give(1);
  return resume;
}

void TIncomingRequests::Close() {
  FRole.AssertOnStrand();
  FTimer.cancel();
  size_t owed;
  {
    MutexLock lock(FLock);
    FClosed = true;
    FCount = 0;
    owed = FRangesOwed;
    FRangesOwed = 0;
    FReadPaused = false;
    FInFlight.clear();
  }
  // What is still queued goes out unaccounted: the link reads no more.
  if (owed > 0) TAnswerBudget::Get().Give(owed);
}

bool TIncomingRequests::Paused() const {
  MutexLock lock(FLock);
  return FReadPaused;
}

int TIncomingRequests::Count() const {
  MutexLock lock(FLock);
  return FCount;
}

}  // namespace kelto
