// TConnection: one end of a peer link, the base of the server-side and the
// client-side connection kinds. It frames requests and answers, matches answers
// to requests by ID alone, hands incoming requests to its handler on the task
// pool and answers them, keeps the time-outs, logs the traffic lines, and ends
// on request once nothing is pending. The parts: the link itself (TNetLink),
// its outgoing and incoming requests (TOutgoingRequests, TIncomingRequests),
// the connect attempt (TConnectAttempt) and the log lines (NetLog).
//
// Every connection owns a strand of the runtime's io_context; its socket, its
// timers and every hook below run on that strand, one at a time. Connections
// are always held by std::shared_ptr (kinds are made with std::make_shared):
// every operation in flight holds a reference, so a connection outlives
// whatever is still inside it.
//
// A connection carries one TCP link at a time. The pending requests, the count
// of unanswered incoming requests and the remote address belong to the link;
// when a link ends, its blocking requests fail at once with ESocketError, its
// asynchronous requests complete as lost, and nothing of it (answers, timers,
// late handler results) ever reaches a later link of the same connection. The
// end of each link is reported exactly once, through DoDisconnect.
//
// Threads: DoRequest and Connect block their caller and must not be called on
// an io or task thread of the runtime. Everything else may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "Net/NetFrame.h"
#include "Net/NetLink.h"
#include "Net/NetOutgoingRequests.h"
#include "Net/NetRuntime.h"
#include "Net/NetStrand.h"
#include "Net/NetTrafficLog.h"
#include "Platform/Sync.h"
#include "Platform/Text.h"

namespace kelto {

class TConnectAttempt;

class TConnection : public std::enable_shared_from_this<TConnection>, private TNetLink::TEvents {
 public:
  // Answers one incoming request (runs on the task pool). Requests 5 and 101
  // are handled one at a time, in the order they arrive, across every
  // connection of the runtime that shares their key queue: their handler must
  // never wait for another such request.
  using THandler = std::function<TBytes(const TResponseData&, TConnection*)>;

  // At most this many incoming requests of one link are handled at once;
  // beyond it the link is not read until an answer has gone out.
  static constexpr int MaxIncomingPerLink = 64;
  // Record-range requests of one link whose answers have not gone into the
  // socket: at this many, the link is not read until one has.
  static constexpr size_t MaxRangeAnswersOwedPerLink = 8;

  virtual ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // A fire-and-forget request: its answer goes to ProcessCommand with the
  // request's own code. Nothing is sent or recorded when no link is open
  // (false). ALog asks for the request line after writing.
  virtual bool SendRequest(uint8_t ACode, const TBytes& ABytes, bool ALog = false);

  // A blocking request: logs, sends, and waits on the caller's thread up to
  // ATimeout. Returns the answer's payload, or "URKError -1" on time-out (its
  // entry is gone then: a late answer is dropped). Raises ESocketError when
  // no link is open or the link ends before the answer (or
  // AbortBlockingRequests wakes it).
  virtual TBytes DoRequest(uint8_t ACode, const TBytes& ABytes, std::chrono::milliseconds ATimeout);
  // The same, up to the request time-out.
  TBytes DoRequest(uint8_t ACode, const TBytes& ABytes) { return DoRequest(ACode, ABytes, FTimeouts.Request); }

  // The same request without a waiting thread: identical bytes and log line;
  // ADone runs on the strand once, with the outcome (TRequestOutcome).
  void AsyncRequest(uint8_t ACode, const TBytes& ABytes, TAnswerCallback ADone);

  // A one-byte frame, queued behind everything sent before it.
  void SendOneByte(uint8_t ACode);

  // The payload of an answer that came on link ALinkGeneration, once done
  // with: that link reads its next large payload into the same memory.
  void GiveBackPayload(uint64_t ALinkGeneration, TBytes APayload);

  // Begins the end: from now on the connection is shutting down, for good;
  // the link ends (DoDisconnect) as soon as nothing is pending on it and no
  // incoming request is unanswered.
  virtual void Stop();

  // Fails every blocking and asynchronous request of the current link at once
  // (blocking callers get ESocketError); the link stays up. A stopping
  // connection then ends if nothing else is pending.
  void AbortBlockingRequests();

  // Ends the current link at once (no waiting for anything), after marking
  // the connection shutting down; for owners that are going away.
  void Abort();

  bool IsConnected() const;
  bool IsShuttingDown() const { return FIsShuttingDown.load(); }
  bool IsConnectionChecked() const { return FConnectionChecked.load(); }
  // "ip:port" of the current (or last) link's peer; empty before any link.
  std::string GetRemoteAddress() const;
  // Counts the links this connection has carried; 0 before the first.
  uint64_t LinkGeneration() const;
  // Of the current link: pending outgoing requests and unanswered incoming ones.
  size_t PendingCount() const;
  int IncomingCount() const;

  TNetRuntime& Runtime() const { return FRuntime; }
  const TNetTimeouts& Timeouts() const { return FTimeouts; }
  const TStrand& Strand() const { return FStrand; }

 protected:
  // AHandler answers incoming requests; their key work (requests 5 and 101)
  // goes to AKeyQueue.
  TConnection(TNetRuntime& ARuntime, THandler AHandler, TKeyQueue AKeyQueue = TKeyQueue::Peers);

  // What to do after the code byte of a frame has been read.
  using TCodeAction = TNetLink::TCodeAction;

  // Hooks, all run on the strand. A hook that raises ESocketError fails the
  // link; any other exception is dropped.
  virtual TCodeAction OnCodeByte(uint8_t ACode) = 0;
  // The answer to a fire-and-forget request, with the request's code.
  virtual void ProcessCommand(const TResponseData& AResponse) = 0;
  // The same answer handed over: a kind that keeps the payload beyond the
  // call (a large chain answer, applied on the task pool) takes it here,
  // without a copy.
  virtual void TakeCommandAnswer(TResponseData AResponse) { ProcessCommand(AResponse); }
  // The current link has ended (lost, timed out, failed, or ready after
  // Stop). Called once per link, after its socket is closed and its requests
  // have been failed.
  virtual void DoDisconnect() = 0;
  // A new link is up and being read (its generation is LinkGeneration()).
  virtual void OnLinkEstablished() {}

  // SendRequest's work: the request's ID, or nothing when no link is open.
  std::optional<int64_t> SendFireAndForget(uint8_t ACode, const TBytes& ABytes, bool ALog);
  // On the strand. The fire-and-forget request AID of the current link is
  // given up: its entry goes (an answer to it is then dropped), and a
  // stopping link with nothing else pending ends. False when it is not
  // pending (answered, or the link has ended).
  bool GiveUpRequest(int64_t AID);

  // Adopts an accepted socket as the new link.
  void Attach(asio::ip::tcp::socket ASocket);
  // Connects a new link: the host read as numeric IPv4 first, then looked
  // up as a name (IPv4), within the connect time-out. On success the link is
  // up (OnLinkEstablished has run) before ADone(true) runs on the strand.
  void ConnectAsync(const std::string& AHost, uint16_t APort, std::function<void(bool)> ADone);
  // The same, waiting on the caller's thread.
  bool Connect(const std::string& AHost, uint16_t APort);
  // Ends the current link now; AGraceful first writes out what is queued,
  // shuts the sending side and gives the peer a moment to close (so a final
  // one-byte frame is not lost to a reset). DoDisconnect follows as always.
  void Disconnect(bool AGraceful = false);

  // Runs AFn on the strand, holding this connection.
  void PostToStrand(std::function<void()> AFn);

  std::atomic<bool> FConnectionChecked{false};
  std::atomic<bool> FIsShuttingDown{false};

 private:
  // A link of this connection with the requests that belong to it.
  struct TLink;
  using TLinkPtr = std::shared_ptr<TLink>;

  std::shared_ptr<TConnection> Self() { return shared_from_this(); }
  TLinkPtr CurrentLink() const;
  TLinkPtr CurrentOpenLink() const;

  // TNetLink::TEvents.
  TCodeAction OnLinkCode(TNetLink& ALink, uint8_t ACode) override;
  void OnLinkFrame(TNetLink& ALink, TResponseData AFrame) override;
  void OnLinkFailed(TNetLink& ALink) override;

  // Reads ALink's next frame, or pauses it while it owes too many answers
  // (TIncomingRequests::MayRead) until they allow it.
  void ReadOn(const TLinkPtr& ALink) EXCLUSIVE_LOCKS_REQUIRED(FStrandRole);

  void EstablishLink(asio::ip::tcp::socket ASocket) EXCLUSIVE_LOCKS_REQUIRED(FStrandRole);
  void OnAnswer(const TLinkPtr& ALink, TResponseData AAnswer, bool ALog) EXCLUSIVE_LOCKS_REQUIRED(FStrandRole);
  void OnAsyncTimeout(const TLinkPtr& ALink, const std::shared_ptr<TOutgoingRequests::TAsync>& AAsync)
      EXCLUSIVE_LOCKS_REQUIRED(FStrandRole);
  void FailOutgoing(const TLinkPtr& ALink) EXCLUSIVE_LOCKS_REQUIRED(FStrandRole);
  void AddIncomRequest(const TLinkPtr& ALink, TResponseData ARequest) EXCLUSIVE_LOCKS_REQUIRED(FStrandRole);
  void ArmHandlerTimer(const TLinkPtr& ALink) EXCLUSIVE_LOCKS_REQUIRED(FStrandRole);
  // Any thread.
  void SendResponse(const TLinkPtr& ALink, int64_t AReqID, const TBytes& ABytes, bool ALog);
  // True when ALink has ended or has nothing pending and no unanswered
  // incoming request.
  bool IsLinkReady(const TLinkPtr& ALink) const;
  void EndIfStoppingAndReady(const TLinkPtr& ALink) EXCLUSIVE_LOCKS_REQUIRED(FStrandRole);

  // The single end of a link.
  void EndLink(const TLinkPtr& ALink, bool AGraceful) EXCLUSIVE_LOCKS_REQUIRED(FStrandRole);
  void RunHook(const TLinkPtr& ALink, const std::function<void()>& AHook) EXCLUSIVE_LOCKS_REQUIRED(FStrandRole);

  TNetRuntime& FRuntime;
  const TNetTimeouts FTimeouts;
  const THandler FHandler;
  const TKeyQueue FKeyQueue;
  const TStrand FStrand;
  const TStrandRole FStrandRole{FStrand};

  mutable Mutex FLinkLock;
  TLinkPtr FCurrentLink GUARDED_BY(FLinkLock);
  uint64_t FGeneration GUARDED_BY(FLinkLock) = 0;

  std::shared_ptr<TConnectAttempt> FConnecting GUARDED_BY(FStrandRole);
};

}  // namespace kelto
