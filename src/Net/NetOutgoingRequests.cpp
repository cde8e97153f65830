/*
 * Keeps the table of requests sent on one link whose answers are still expected, and routes each
 * incoming answer to its request by ID. Send records the entry under FLock before the frame is
 * written, so an answer can only arrive after its entry exists. Match, TakeTimedOut and FailAll
 * remove entries and take timers and callbacks outside FLock. Blocking callers are woken through
 * TWaiter::Finish, and Await removes their entry afterwards. Close makes Send refuse.
 */
#include "Net/NetOutgoingRequests.h"

#include <algorithm>

#include "Net/NetTrafficLog.h"

namespace kelto {

void TOutgoingRequests::TWaiter::Finish(TState AState, TBytes AData) {
  {
    MutexLock lock(Lock);
    // Only the first outcome counts: a late answer after Lost, or Lost after Answered, changes
    // nothing.
    if (State != Waiting) return;
    State = AState;
    Data = std::move(AData);
  }
  // Notifying after the lock is released lets the woken waiter take Lock at once.
  Changed.NotifyAll();
}

std::optional<int64_t> TOutgoingRequests::Send(TNetLink& ALink, TRequest ARequest, const TBytes& APayload) {
  const uint8_t code = ARequest.Code;
  const int64_t id = NewRequestId();
  const bool fireAndForget = !ARequest.Waiter && !ARequest.Async;
  if (!fireAndForget) NetLog::RequestSent(ALink.Address(), code, id, APayload.data(), APayload.size());
  {
    MutexLock lock(FLock);
    if (FClosed) return std::nullopt;
    // Recorded before the write below, so an answer read on the strand right after the frame
    // leaves finds its entry.
    FEntries.push_back({code, id, std::move(ARequest.Waiter), std::move(ARequest.Async)});
  }
  TNetLink::TWriteDone logged;
  if (fireAndForget && ARequest.LogWhenWritten) {
    logged = [code, id](TNetLink& l, const TBytes& f) {
      // The frame starts with its header, so the logged payload skips FrameHeaderSize bytes.
      NetLog::RequestSent(l.Address(), code, id, f.data() + FrameHeaderSize, f.size() - FrameHeaderSize);
    };
  }
  ALink.Write(EncodeFrame(code, id, APayload), std::move(logged));
  return id;
}

TOutgoingRequests::TWaiter::TState TOutgoingRequests::Await(const std::shared_ptr<TWaiter>& AWaiter,
                                                            std::chrono::milliseconds ATimeout, TBytes& AData) {
  TWaiter::TState state;
  {
    MutexLock lock(AWaiter->Lock);
    // On time-out State is still Waiting, and that is what Await returns.
    AWaiter->Changed.WaitFor(lock, ATimeout, [&]() EXCLUSIVE_LOCKS_REQUIRED(AWaiter->Lock) {
      return AWaiter->State != TWaiter::Waiting;
    });
    state = AWaiter->State;
    AData = std::move(AWaiter->Data);
  }
  MutexLock lock(FLock);
  // The entry goes whatever the outcome; if FailAll already took it, nothing is erased.
  std::erase_if(FEntries, [&](const TEntry& e) { return e.Waiter == AWaiter; });
  return state;
}

TOutgoingRequests::TMatch TOutgoingRequests::Match(TResponseData AAnswer) {
  TMatch match;
  const int64_t id = AAnswer.RequestData.ID;
  std::shared_ptr<TAsync> async;
  {
    MutexLock lock(FLock);
    auto it = std::find_if(FEntries.begin(), FEntries.end(), [&](const TEntry& e) { return e.ID == id; });
    if (it == FEntries.end()) return match;  // late or unknown: dropped
    // The blocking entry stays for Await to remove; a second answer with this ID reaches Finish
    // again, which ignores it.
    if (it->Waiter) {
      it->Waiter->Finish(TWaiter::Answered, std::move(AAnswer.Data));
      match.Kind = TMatch::Blocking;
      return match;  // collected by the waiting caller
    }
    match.Answer.RequestData.Code = it->Code;
    match.Answer.RequestData.ID = id;
    match.Answer.Data = std::move(AAnswer.Data);
    async = std::move(it->Async);
    match.Kind = async ? TMatch::Async : TMatch::FireAndForget;
    FEntries.erase(it);
  }
  if (async) {
    async->Role.AssertOnStrand();
    async->Timer.cancel();
    // Done is emptied so a time-out handler already queued gets an empty callback from
    // TakeTimedOut, and the request completes once.
    match.Done = std::move(async->Done);
    async->Done = nullptr;
  }
  return match;
}

TAnswerCallback TOutgoingRequests::TakeTimedOut(const std::shared_ptr<TAsync>& AAsync) {
  {
    MutexLock lock(FLock);
    std::erase_if(FEntries, [&](const TEntry& e) { return e.Async == AAsync; });
  }
  AAsync->Role.AssertOnStrand();
  TAnswerCallback done = std::move(AAsync->Done);
  AAsync->Done = nullptr;
  return done;
}

bool TOutgoingRequests::GiveUp(int64_t AID) {
  MutexLock lock(FLock);
  // Only fire-and-forget entries match; blocking and asynchronous ones leave through Await, Match,
  // TakeTimedOut or FailAll.
  return std::erase_if(FEntries, [&](const TEntry& e) { return e.ID == AID && !e.Waiter && !e.Async; }) > 0;
}

std::vector<TAnswerCallback> TOutgoingRequests::FailAll() {
  std::vector<TEntry> taken;
  {
    MutexLock lock(FLock);
    if (FClosed) {
      taken.swap(FEntries);
    } else {
      // Fire-and-forget requests stay: their answers may still come.
      for (auto it = FEntries.begin(); it != FEntries.end();) {
        if (it->Waiter || it->Async) {
          taken.push_back(std::move(*it));
          it = FEntries.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  std::vector<TAnswerCallback> callbacks;
  for (auto& entry : taken) {
    // Woken outside FLock.
    if (entry.Waiter) entry.Waiter->Finish(TWaiter::Lost);
    if (entry.Async) {
      entry.Async->Role.AssertOnStrand();
      entry.Async->Timer.cancel();
      if (entry.Async->Done) callbacks.push_back(std::move(entry.Async->Done));
      entry.Async->Done = nullptr;
    }
  }
  return callbacks;
}

void TOutgoingRequests::Close() {
  MutexLock lock(FLock);
  FClosed = true;
}

bool TOutgoingRequests::IsClosed() const {
  MutexLock lock(FLock);
  return FClosed;
}

size_t TOutgoingRequests::Size() const {
  MutexLock lock(FLock);
  return FEntries.size();
}

}  // namespace kelto
