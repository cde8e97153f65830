/*
 * Turns TCP links into request traffic, with every step run on the connection's strand. Attach and
 * ConnectAsync both end in EstablishLink, which installs a new TLink under FLinkLock with the next
 * generation and starts reading it. The link's reader calls OnLinkCode and OnLinkFrame: answers go
 * to OnAnswer to be matched against the outgoing table, and requests go to AddIncomRequest, which
 * runs the handler on the task pool or key queue and replies through SendResponse. Every end of a
 * link passes through EndLink. Once FIsShuttingDown is set, each event that may empty a link's
 * tables calls EndIfStoppingAndReady.
 */
#include "Net/NetConnection.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "Net/NetConnect.h"
#include "Net/NetIncomingRequests.h"
#include "Platform/Exceptions.h"

namespace kelto {

namespace {
// The texts of the ESocketError that DoRequest raises.
const char* const kNotConnected = "Not connected";
const char* const kLinkLost = "Connection lost";

// DoRequest returns this on time-out, and OnAsyncTimeout passes it to an async callback.
TBytes NoAnswerInTime() { return TextToBytes(URKErrorText(URKNoAnswerInTime)); }
}  // namespace

// The events pointer uses shared_ptr's aliasing constructor, so it shares ownership of the owning
// connection; the link thereby keeps its connection alive while it can still call back into it.
struct TConnection::TLink : TNetLink {
  TLink(asio::ip::tcp::socket ASocket, uint64_t AGeneration, const std::shared_ptr<TConnection>& AOwner)
      : TNetLink(std::move(ASocket), AOwner->FStrand, AGeneration,
                 std::shared_ptr<TEvents>(AOwner, static_cast<TEvents*>(AOwner.get())), AOwner->FTimeouts),
        Incoming(AOwner->FStrand, MaxIncomingPerLink, MaxRangeAnswersOwedPerLink, AOwner->FTimeouts.UnsentAnswers,
                 AOwner->FTimeouts.Handler) {}

  // Every link of a connection is one of these.
  static TLinkPtr Of(TNetLink& ALink) { return std::static_pointer_cast<TLink>(ALink.shared_from_this()); }

  TOutgoingRequests Outgoing;
  TIncomingRequests Incoming;
};

// FStrand comes from the runtime's next io_context, so connections are spread over its io threads;
// FTimeouts is a const copy taken here.
TConnection::TConnection(TNetRuntime& ARuntime, THandler AHandler, TKeyQueue AKeyQueue)
    : FRuntime(ARuntime),
      FTimeouts(ARuntime.Timeouts()),
      FHandler(std::move(AHandler)),
      FKeyQueue(AKeyQueue),
      FStrand(asio::make_strand(ARuntime.NextIo())) {}

TConnection::~TConnection() {
  // Nothing is in flight any more (every operation holds a reference), so the
  // socket can be closed here directly.
  if (TLinkPtr link = CurrentLink()) link->CloseSocket();
}

// Copies the pointer under the lock, so a caller on any thread keeps the link alive after the lock
// is released.
TConnection::TLinkPtr TConnection::CurrentLink() const {
  MutexLock lock(FLinkLock);
  return FCurrentLink;
}

// EndLink closes the outgoing table first, so an ended link already yields null here.
TConnection::TLinkPtr TConnection::CurrentOpenLink() const {
  TLinkPtr link = CurrentLink();
  return link && !link->Outgoing.IsClosed() ? link : nullptr;
}

bool TConnection::IsConnected() const { return CurrentOpenLink() != nullptr; }

std::string TConnection::GetRemoteAddress() const {
  TLinkPtr link = CurrentLink();
  return link ? link->Address() : std::string();
}

// EstablishLink pre-increments this, so the first link is 1.
uint64_t TConnection::LinkGeneration() const {
  MutexLock lock(FLinkLock);
  return FGeneration;
}

size_t TConnection::PendingCount() const {
  TLinkPtr link = CurrentLink();
  return link ? link->Outgoing.Size() : 0;
}

int TConnection::IncomingCount() const {
  TLinkPtr link = CurrentLink();
  return link ? link->Incoming.Count() : 0;
}

// Posts and never runs AFn inline, even when already on the strand; anything AFn throws is
// dropped.
void TConnection::PostToStrand(std::function<void()> AFn) {
  asio::post(FStrand, [self = Self(), fn = std::move(AFn)] {
    self->FStrandRole.AssertOnStrand();
    try {
      fn();
    } catch (...) {
    }
  });
}

// ---------------------------------------------------------------------------
// Links

void TConnection::Attach(asio::ip::tcp::socket ASocket) {
  SetCloseOnExec(ASocket.native_handle());
  // The socket reaches the strand inside a shared_ptr; EstablishLink moves it out there.
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(ASocket));
  asio::dispatch(FStrand, [self = Self(), socket] {
    self->FStrandRole.AssertOnStrand();
    self->EstablishLink(std::move(*socket));
  });
}

void TConnection::EstablishLink(asio::ip::tcp::socket ASocket) {
  asio::error_code ec;
  // The error_code overload means a failure to set no-delay is ignored rather than thrown.
  ASocket.set_option(asio::ip::tcp::no_delay(true), ec);
  TLinkPtr link;
  {
    MutexLock lock(FLinkLock);
    // The link is made and published under FLinkLock, so any-thread readers see the new link and
    // its generation together.
    link = std::make_shared<TLink>(std::move(ASocket), ++FGeneration, Self());
    FCurrentLink = link;
  }
  // Reading starts before the hook runs; a hook that raises ESocketError then ends this new link
  // through RunHook.
  ReadOn(link);
  RunHook(link, [this] { OnLinkEstablished(); });
}

void TConnection::ConnectAsync(const std::string& AHost, uint16_t APort, std::function<void(bool)> ADone) {
  asio::dispatch(FStrand, [self = Self(), host = AHost, APort, done = std::move(ADone)]() mutable {
    self->FStrandRole.AssertOnStrand();
    auto finished = [self, done = std::move(done)](const TConnectAttempt& AAttempt, bool AOk,
                                                   asio::ip::tcp::socket& ASocket) {
      self->FStrandRole.AssertOnStrand();
      // FConnecting is cleared only when it still holds this attempt, so an older attempt that
      // finishes late leaves a newer one in place.
      if (self->FConnecting.get() == &AAttempt) self->FConnecting.reset();
      // The link is up, and OnLinkEstablished has run, before done sees true.
      if (AOk) self->EstablishLink(std::move(ASocket));
      if (done) done(AOk);
    };
    self->FConnecting = std::make_shared<TConnectAttempt>(self->FStrand, self->FRuntime.Resolver(), host, APort,
                                                          std::move(finished));
    self->FConnecting->Start(self->FTimeouts.Connect);
  });
}

bool TConnection::Connect(const std::string& AHost, uint16_t APort) {
  KELTO_ASSERT(!TNetRuntime::InNetThread());
  // The attempt has its own time-out; the margin only guards against a
  // runtime that has been stopped underneath.
  const std::optional<bool> ok = RunOnStrandAndWait<bool>(
      FStrand, [self = Self(), AHost, APort](std::function<void(bool)> AReply) { self->ConnectAsync(AHost, APort, AReply); },
      FTimeouts.Connect + std::chrono::seconds(5));
  // No reply within the margin (for example, the strand never ran) gives nullopt, which reads as
  // false.
  return ok.value_or(false);
}

void TConnection::Disconnect(bool AGraceful) {
  asio::dispatch(FStrand, [self = Self(), AGraceful] {
    self->FStrandRole.AssertOnStrand();
    if (TLinkPtr link = self->CurrentLink()) self->EndLink(link, AGraceful);
  });
}

void TConnection::Abort() {
  // Set before the hop, so IsShuttingDown is true on every thread at once.
  FIsShuttingDown.store(true);
  asio::dispatch(FStrand, [self = Self()] {
    self->FStrandRole.AssertOnStrand();
    if (self->FConnecting) self->FConnecting->Cancel();
    if (TLinkPtr link = self->CurrentLink()) self->EndLink(link, false);
  });
}

void TConnection::EndLink(const TLinkPtr& ALink, bool AGraceful) {
  // An ended link returns here, so DoDisconnect runs once per link however many paths reach this
  // point.
  if (ALink->Ended()) return;
  // Closing the tables first makes CurrentOpenLink return null and new sends fail before anything
  // else happens. Outgoing requests are failed only after the link has ended, so their callbacks
  // see the closed link.
  ALink->Outgoing.Close();
  ALink->Incoming.Close();
  ALink->End(AGraceful);
  FailOutgoing(ALink);
  try {
    DoDisconnect();
  } catch (...) {
  }
}

void TConnection::RunHook(const TLinkPtr& ALink, const std::function<void()>& AHook) {
  try {
    AHook();
  } catch (const ESocketError&) {
    EndLink(ALink, false);
  } catch (...) {
    // Not a link failure: the link goes on.
  }
}

TConnection::TCodeAction TConnection::OnLinkCode(TNetLink&, uint8_t ACode) {
  FStrandRole.AssertOnStrand();
  try {
    // An ESocketError from the hook fails the link; any other exception makes the frame count as a
    // single byte.
    return OnCodeByte(ACode);
  } catch (const ESocketError&) {
    return TCodeAction::Fail;
  } catch (...) {
    return TCodeAction::OneByte;
  }
}

void TConnection::OnLinkFrame(TNetLink& ALink, TResponseData AFrame) {
  FStrandRole.AssertOnStrand();
  const TLinkPtr link = TLink::Of(ALink);
  const uint8_t code = AFrame.RequestData.Code;
  // The next frame is read while this one is handled.
  if (code == LoggedResponse || code == QuietResponse) {
    ReadOn(link);
    return OnAnswer(link, std::move(AFrame), code == LoggedResponse);
  }
  // The request is admitted before ReadOn, so MayRead counts it against the per-link limits.
  link->Incoming.Admit(AFrame);
  ReadOn(link);
  AddIncomRequest(link, std::move(AFrame));
}

void TConnection::ReadOn(const TLinkPtr& ALink) {
  if (ALink->Ended()) return;
  // The resume callback holds only weak pointers, so a paused link keeps neither itself nor the
  // connection alive. Paused is checked again on the strand, so a resume that another path has
  // already done does not issue a second read.
  const bool mayRead = ALink->Incoming.MayRead([weakSelf = weak_from_this(), weakLink = std::weak_ptr<TLink>(ALink)] {
    const auto self = weakSelf.lock();
    const auto link = weakLink.lock();
    if (!self || !link) return;
    asio::post(self->FStrand, [self, link] {
      self->FStrandRole.AssertOnStrand();
      if (link->Incoming.Paused()) self->ReadOn(link);
    });
  });
  if (mayRead)
    ALink->ReadNext();
  else
    ALink->PauseReading();
}

void TConnection::OnLinkFailed(TNetLink& ALink) {
  FStrandRole.AssertOnStrand();
  EndLink(TLink::Of(ALink), false);
}

void TConnection::SendOneByte(uint8_t ACode) {
  // Uses CurrentLink rather than CurrentOpenLink, so it writes even after the outgoing table has
  // closed.
  if (TLinkPtr link = CurrentLink()) link->Write(TBytes{ACode}, nullptr);
}

void TConnection::GiveBackPayload(uint64_t ALinkGeneration, TBytes APayload) {
  TLinkPtr link = CurrentOpenLink();
  // The generation check keeps a payload that came on an earlier link from being handed to a later
  // one.
  if (link && link->Generation() == ALinkGeneration) link->GiveBackRoom(std::move(APayload));
}

// ---------------------------------------------------------------------------
// Outgoing requests

bool TConnection::SendRequest(uint8_t ACode, const TBytes& ABytes, bool ALog) {
  return SendFireAndForget(ACode, ABytes, ALog).has_value();
}

std::optional<int64_t> TConnection::SendFireAndForget(uint8_t ACode, const TBytes& ABytes, bool ALog) {
  TLinkPtr link = CurrentOpenLink();
  // With no open link, nothing is sent or recorded.
  if (!link) return std::nullopt;
  return link->Outgoing.Send(*link, {ACode, nullptr, nullptr, ALog}, ABytes);
}

bool TConnection::GiveUpRequest(int64_t AID) {
  FStrandRole.AssertOnStrand();
  TLinkPtr link = CurrentLink();
  // False when the link is gone or AID is no longer pending; only a real give-up can let a
  // stopping link end.
  if (!link || !link->Outgoing.GiveUp(AID)) return false;
  EndIfStoppingAndReady(link);
  return true;
}

TBytes TConnection::DoRequest(uint8_t ACode, const TBytes& ABytes, std::chrono::milliseconds ATimeout) {
  KELTO_ASSERT(!TNetRuntime::InNetThread());
  TLinkPtr link = CurrentOpenLink();
  if (!link) throw ESocketError(kNotConnected);
  auto waiter = std::make_shared<TOutgoingRequests::TWaiter>();
  // The table may close between CurrentOpenLink and Send; then Send gives nothing and the call
  // reports the link as lost.
  if (!link->Outgoing.Send(*link, {ACode, waiter, nullptr, false}, ABytes).has_value()) throw ESocketError(kLinkLost);
  TBytes data;
  const auto state = link->Outgoing.Await(waiter, ATimeout, data);
  // The wait may have removed the last pending entry on this thread, off the strand. So a stopping
  // connection rechecks readiness on the strand.
  if (FIsShuttingDown.load()) {
    asio::dispatch(FStrand, [self = Self(), link] {
      self->FStrandRole.AssertOnStrand();
      self->EndIfStoppingAndReady(link);
    });
  }
  switch (state) {
    case TOutgoingRequests::TWaiter::Answered:
      return data;
    case TOutgoingRequests::TWaiter::Lost:
      throw ESocketError(kLinkLost);
    // Still waiting means the time-out passed; the entry is gone and the time-out answer is
    // returned.
    case TOutgoingRequests::TWaiter::Waiting:
      break;
  }
  return NoAnswerInTime();
}

void TConnection::AsyncRequest(uint8_t ACode, const TBytes& ABytes, TAnswerCallback ADone) {
  // The bytes are copied before the hop, so the caller's buffer may go away at once.
  auto payload = std::make_shared<TBytes>(ABytes);
  asio::dispatch(FStrand, [self = Self(), ACode, payload, done = std::move(ADone)]() mutable {
    self->FStrandRole.AssertOnStrand();
    TLinkPtr link = self->CurrentOpenLink();
    // With no open link, done runs here on the strand, reporting the link as lost, and no timer is
    // armed.
    if (!link || link->Ended()) {
      try {
        done(TRequestOutcome::LinkLost, TBytes());
      } catch (...) {
      }
      return;
    }
    auto async = std::make_shared<TOutgoingRequests::TAsync>(self->FStrand, std::move(done));
    async->Role.AssertOnStrand();
    // The timer is armed before the send. A wait that ends with an error (cancelled) does nothing.
    async->Timer.expires_after(self->FTimeouts.Request);
    async->Timer.async_wait([self, link, async](const asio::error_code& ec) {
      self->FStrandRole.AssertOnStrand();
      if (!ec) self->OnAsyncTimeout(link, async);
    });
    // The link has not ended, so its table is open.
    link->Outgoing.Send(*link, {ACode, nullptr, async, false}, *payload);
  });
}

void TConnection::OnAsyncTimeout(const TLinkPtr& ALink, const std::shared_ptr<TOutgoingRequests::TAsync>& AAsync) {
  // Gives a callback only while the request is still pending, so an answer and the time-out never
  // both report the same request.
  if (auto done = ALink->Outgoing.TakeTimedOut(AAsync)) {
    RunHook(ALink, [&] { done(TRequestOutcome::TimedOut, NoAnswerInTime()); });
  }
  EndIfStoppingAndReady(ALink);
}

void TConnection::FailOutgoing(const TLinkPtr& ALink) {
  // Each callback runs through RunHook, so one that raises ESocketError ends the link.
  for (auto& done : ALink->Outgoing.FailAll()) RunHook(ALink, [&] { done(TRequestOutcome::LinkLost, TBytes()); });
}

void TConnection::AbortBlockingRequests() {
  asio::dispatch(FStrand, [self = Self()] {
    self->FStrandRole.AssertOnStrand();
    TLinkPtr link = self->CurrentLink();
    if (!link) return;
    self->FailOutgoing(link);
    self->EndIfStoppingAndReady(link);
  });
}

// Blocking and Nothing return before the stop check; for a blocking request, the woken caller in
// DoRequest does that check.
void TConnection::OnAnswer(const TLinkPtr& ALink, TResponseData AAnswer, bool ALog) {
  if (ALog) NetLog::AnswerReceived(ALink->Address(), AAnswer.RequestData.ID, AAnswer.Data);
  TOutgoingRequests::TMatch match = ALink->Outgoing.Match(std::move(AAnswer));
  switch (match.Kind) {
    case TOutgoingRequests::TMatch::Nothing:
    case TOutgoingRequests::TMatch::Blocking:
      return;
    case TOutgoingRequests::TMatch::Async:
      if (match.Done) RunHook(ALink, [&] { match.Done(TRequestOutcome::Answered, match.Answer.Data); });
      break;
    case TOutgoingRequests::TMatch::FireAndForget:
      // The answer is moved into TakeCommandAnswer, so a kind may keep the payload without a copy.
      RunHook(ALink, [&] { TakeCommandAnswer(std::move(match.Answer)); });
      break;
  }
  EndIfStoppingAndReady(ALink);
}

// ---------------------------------------------------------------------------
// Incoming requests

void TConnection::AddIncomRequest(const TLinkPtr& ALink, TResponseData ARequest) {
  // Admitted (counted) by the reader already.
  const uint8_t code = ARequest.RequestData.Code;
  // Register yields the entry's ID and log flag; the timer armed next bounds how long the handler
  // may take.
  auto incoming = ALink->Incoming.Register(ARequest);
  if (incoming->Log) NetLog::RequestReceived(ALink->Address(), code, incoming->ID, ARequest.Data);
  ArmHandlerTimer(ALink);
  // Whichever comes first, the handler's result or the time limit, is the one
  // answer.
  //
  // Signing and validating spend their time in the key routines, which run
  // one at a time anyway: queued on one thread they follow each other without
  // handing that lock between threads, and never take the threads that read
  // record ranges. That thread is then the bottleneck of every link, so it
  // hands the writing of the answer (and its log line) to the link's strand
  // and goes on with the next request. Other results are written from the
  // task thread itself, which saves waking an io thread. The node's archivers
  // have a key queue of their own: no peer's validation holds up their answers.
  auto request = std::make_shared<TResponseData>(std::move(ARequest));
  // SignChallenge and ValidateTxn go to the runtime's key queue FKeyQueue; every other code goes
  // to the general task pool.
  const bool keyWork = code == SignChallenge || code == ValidateTxn;
  auto work = [self = Self(), ALink, incoming, request, keyWork] {
    TBytes answer;
    try {
      answer = self->FHandler(*request, self.get());
    } catch (const std::exception& e) {
      answer = ErrorAnswerWith(e.what());
    } catch (...) {
      answer = ErrorAnswerWith({});
    }
    // Claim decides between this result and the handler timer; whichever loses sends nothing.
    if (!ALink->Incoming.Claim(incoming)) return;
    if (keyWork) {
      asio::post(self->FStrand, [self, ALink, incoming, answer = std::move(answer)] {
        self->FStrandRole.AssertOnStrand();
        self->SendResponse(ALink, incoming->ID, answer, incoming->Log);
      });
      return;
    }
    self->SendResponse(ALink, incoming->ID, answer, incoming->Log);
  };
  if (keyWork)
    FRuntime.PostKeyTask(std::move(work), FKeyQueue);
  else
    FRuntime.PostTask(std::move(work));
}

void TConnection::ArmHandlerTimer(const TLinkPtr& ALink) {
  if (ALink->Ended()) return;
  ALink->Incoming.ArmTimer([self = Self(), ALink] {
    self->FStrandRole.AssertOnStrand();
    if (ALink->Ended()) return;
    // Each request whose time ran out is answered with the one-byte ErrorAnswer; the timer is then
    // re-armed until the link ends.
    for (const auto& expired : ALink->Incoming.TakeExpired())
      self->SendResponse(ALink, expired->ID, TBytes{ErrorAnswer}, expired->Log);
    self->ArmHandlerTimer(ALink);
  });
}

void TConnection::SendResponse(const TLinkPtr& ALink, int64_t AReqID, const TBytes& ABytes, bool ALog) {
  // A link that has ended takes nothing: its peer never sees this. The
  // callback runs while this connection is alive: either right here, or from
  // the link's write, which holds it.
  ALink->Write(EncodeFrame(ALog ? LoggedResponse : QuietResponse, AReqID, ABytes),
               [this, AReqID, ALog](TNetLink& AWritten, const TBytes& AFrame) {
                 TLinkPtr link = TLink::Of(AWritten);
                 // AnswerWritten is told whether the answer was quiet and says whether a paused
                 // link may read again.
                 const bool resume = link->Incoming.AnswerWritten(!ALog);
                 if (ALog) {
                   NetLog::AnswerSent(link->Address(), AReqID, AFrame.data() + FrameHeaderSize,
                                      AFrame.size() - FrameHeaderSize);
                 }
                 // A written answer may have been the last unanswered request, so a stopping
                 // connection rechecks readiness even when reading need not resume.
                 if (resume || IsShuttingDown()) {
                   asio::dispatch(FStrand, [self = Self(), link, resume] {
                     self->FStrandRole.AssertOnStrand();
                     if (resume) self->ReadOn(link);
                     self->EndIfStoppingAndReady(link);
                   });
                 }
               });
}

// ---------------------------------------------------------------------------
// Stopping

bool TConnection::IsLinkReady(const TLinkPtr& ALink) const {
  // A closed outgoing table counts as ready. Otherwise both tables must be empty: for example, one
  // unanswered incoming request keeps the link up.
  return ALink->Outgoing.IsClosed() || (ALink->Outgoing.Size() == 0 && ALink->Incoming.Count() == 0);
}

void TConnection::EndIfStoppingAndReady(const TLinkPtr& ALink) {
  // Never ends a link unless Stop or Abort has set the flag.
  if (!FIsShuttingDown.load() || ALink->Ended()) return;
  if (IsLinkReady(ALink)) EndLink(ALink, true);
}

void TConnection::Stop() {
  // Set before the hop. The dispatched check ends an idle link at once; a busy link ends on
  // whichever later event empties it.
  FIsShuttingDown.store(true);
  asio::dispatch(FStrand, [self = Self()] {
    self->FStrandRole.AssertOnStrand();
    if (TLinkPtr link = self->CurrentLink()) self->EndIfStoppingAndReady(link);
  });
}

}  // namespace kelto
