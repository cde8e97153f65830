#include "Net/NetIncomingRequests.h"

namespace kelto {

TIncomingRequests::TIncomingRequests(const TStrand& AStrand, int AMaxUnanswered,
                                     std::chrono::milliseconds AHandlerTimeout)
    : FStrand(AStrand), FMaxUnanswered(AMaxUnanswered), FHandlerTimeout(AHandlerTimeout), FTimer(FStrand) {}

bool TIncomingRequests::Admit() {
  MutexLock lock(FLock);
  ++FCount;
  // Back-pressure: the peer's bytes wait in TCP until an answer goes out.
  FReadPaused = FCount >= FMaxUnanswered;
  return !FReadPaused;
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

bool TIncomingRequests::AnswerWritten() {
  MutexLock lock(FLock);
  if (FCount > 0) --FCount;
  const bool resume = FReadPaused && FCount < FMaxUnanswered;
  if (resume) FReadPaused = false;
  return resume;
}

void TIncomingRequests::Close() {
  FRole.AssertOnStrand();
  FTimer.cancel();
  MutexLock lock(FLock);
  FCount = 0;
  FInFlight.clear();
}

int TIncomingRequests::Count() const {
  MutexLock lock(FLock);
  return FCount;
}

}  // namespace kelto
