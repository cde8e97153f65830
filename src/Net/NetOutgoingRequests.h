// TOutgoingRequests: the requests this node has sent on one link and whose
// answers it still expects, matched to their answers by ID alone. A request
// is fire-and-forget (its answer goes to the connection's ProcessCommand),
// blocking (a caller's thread waits for it) or asynchronous (a callback on
// the strand, with a time-out of its own); all three leave through Send.
//
// Send, Await, GiveUp, Size and IsClosed may be called from any thread; Match,
// TakeTimedOut, FailAll and Close only on the link's strand. The table
// belongs to its link: once closed (the link has ended) it takes no request,
// and nothing of it reaches a later link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/steady_timer.hpp>

#include "Net/NetFrame.h"
#include "Net/NetLink.h"
#include "Net/NetStrand.h"
#include "Platform/Sync.h"

namespace kelto {

// How an asynchronous request ended.
enum class TRequestOutcome {
  Answered,  // the payload is the answer
  TimedOut,  // no answer in time; the payload is "URKError -1"
  LinkLost,  // the link ended first (or was not connected); empty payload
};
// Runs on the connection's strand, exactly once per request.
using TAnswerCallback = std::function<void(TRequestOutcome, const TBytes&)>;

class TOutgoingRequests {
 public:
  // A caller's thread waiting for the answer to its blocking request.
  struct TWaiter {
    enum TState { Waiting, Answered, Lost };
    Mutex Lock;
    CondVar Changed;
    TState State GUARDED_BY(Lock) = Waiting;
    TBytes Data GUARDED_BY(Lock);
    // The first call decides; later ones do nothing.
    void Finish(TState AState, TBytes AData = {});
  };

  // An asynchronous request's callback and time-out, both on the strand.
  struct TAsync {
    TAsync(const TStrand& AStrand, TAnswerCallback ADone) : Strand(AStrand), Timer(Strand), Done(std::move(ADone)) {}
    const TStrand Strand;
    const TStrandRole Role{Strand};
    asio::steady_timer Timer GUARDED_BY(Role);
    TAnswerCallback Done GUARDED_BY(Role);  // emptied when called
  };

  struct TRequest {
    uint8_t Code = 0;
    std::shared_ptr<TWaiter> Waiter;  // a blocking request
    std::shared_ptr<TAsync> Async;    // an asynchronous request
    // A fire-and-forget request logs its line only when asked, once written;
    // the others always log it, before it is sent.
    bool LogWhenWritten = false;
  };

  // What an answer found.
  struct TMatch {
    enum TKind { Nothing, Blocking, Async, FireAndForget } Kind = Nothing;
    TAnswerCallback Done;  // Async: to run with the answer
    TResponseData Answer;  // FireAndForget: the answer with its request's code
  };

  // The one way out for a request: a new ID, the request's log line, its
  // entry, then its frame on ALink. The ID, or nothing (nothing sent and no
  // entry) when the table is closed.
  std::optional<int64_t> Send(TNetLink& ALink, TRequest ARequest, const TBytes& APayload);

  // Waits up to ATimeout for a blocking request's answer, then takes its
  // entry out whatever happened to it. Waiting: no answer came in time.
  TWaiter::TState Await(const std::shared_ptr<TWaiter>& AWaiter, std::chrono::milliseconds ATimeout, TBytes& AData);

  // On the strand. Finds the request AAnswer answers and takes it out (a
  // blocking one is handed its answer and left for its caller to collect).
  TMatch Match(TResponseData AAnswer);
  // An asynchronous request's time is up: takes it out; its callback, unless
  // it has run already.
  TAnswerCallback TakeTimedOut(const std::shared_ptr<TAsync>& AAsync);
  // Its sender has given up the fire-and-forget request AID: takes it out, so
  // an answer to it is dropped. False when it is not there.
  bool GiveUp(int64_t AID);
  // Fails every blocking and asynchronous request (blocking callers wake as
  // lost) and hands back the callbacks of the asynchronous ones, to run with
  // LinkLost. Once closed, fire-and-forget requests are dropped as well.
  std::vector<TAnswerCallback> FailAll();
  // The link has ended: from now on Send refuses.
  void Close();

  bool IsClosed() const;
  size_t Size() const;

 private:
  struct TEntry {
    uint8_t Code = 0;
    int64_t ID = 0;
    std::shared_ptr<TWaiter> Waiter;
    std::shared_ptr<TAsync> Async;
  };

  mutable Mutex FLock;
  bool FClosed GUARDED_BY(FLock) = false;
  std::vector<TEntry> FEntries GUARDED_BY(FLock);
};

}  // namespace kelto
