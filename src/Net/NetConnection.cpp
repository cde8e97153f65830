#include "Net/NetConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <deque>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "Core/AppLogs.h"
#include "Platform/Exceptions.h"

namespace kelto {

namespace {

using TClock = std::chrono::steady_clock;
constexpr TClock::time_point kNever = TClock::time_point::max();
// Payloads grow in steps as their bytes arrive, so memory follows what the
// peer really sent, not what it announced.
constexpr size_t kPayloadStep = 64 * 1024;

const char* const kNotConnected = "Not connected";
const char* const kLinkLost = "Connection lost";

// Marks a completion handler as the continuation of the handler that starts
// its operation: asio then runs it on the same thread instead of waking
// another one, which is most of the cost of a frame on a fast link.
template <typename THandlerFn>
struct TContinuation {
  THandlerFn Fn;
  template <typename... TArgs>
  void operator()(TArgs&&... AArgs) {
    Fn(std::forward<TArgs>(AArgs)...);
  }
};

template <typename THandlerFn>
bool asio_handler_is_continuation(TContinuation<THandlerFn>*) {
  return true;
}

template <typename THandlerFn>
TContinuation<THandlerFn> Cont(THandlerFn AFn) {
  return TContinuation<THandlerFn>{std::move(AFn)};
}

std::string EndpointText(const asio::ip::tcp::socket& ASocket) {
  asio::error_code ec;
  const auto ep = ASocket.remote_endpoint(ec);
  if (ec) return std::string();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

namespace NetLog {

TBytes TimeoutAnswer() { return TextToBytes("URKError -1"); }

void Traffic(const std::string& AHead, const uint8_t* APayload, size_t ASize, uint8_t AType) {
  try {
    // The log keeps the first and last 300 characters of a long line; a huge
    // payload is trimmed to a part that shortens to the very same line.
    constexpr size_t kKeep = 1000;
    std::string text = AHead;
    if (ASize > 2 * kKeep) {
      text += BytesToText(APayload, kKeep);
      text += BytesToText(APayload + ASize - kKeep, kKeep);
    } else {
      text += BytesToText(APayload, ASize);
    }
    DoLog(text, static_cast<TLogType>(AType));
  } catch (...) {
    // A full disk must not take the link down.
  }
}

void Error(const std::string& AText) noexcept {
  try {
    DoLog(AText, ltError);
  } catch (...) {
  }
}

}  // namespace NetLog

// ---------------------------------------------------------------------------
// Per-link and per-request state

struct TConnection::TWaiter {
  enum TState { Waiting, Answered, Lost };
  Mutex Lock;
  CondVar Changed;
  TState State GUARDED_BY(Lock) = Waiting;
  TBytes Data GUARDED_BY(Lock);

  void Finish(TState AState, TBytes AData = {}) {
    {
      MutexLock lock(Lock);
      if (State != Waiting) return;
      State = AState;
      Data = std::move(AData);
    }
    Changed.NotifyAll();
  }
};

struct TConnection::TAsyncEntry {
  TAsyncEntry(const TStrand& AStrand, TAnswerCallback ADone) : Done(std::move(ADone)), Timer(AStrand) {}
  TAnswerCallback Done;  // strand only; emptied when called
  asio::steady_timer Timer;
};

struct TConnection::TPending {
  uint8_t Code = 0;
  int64_t ID = 0;
  std::shared_ptr<TWaiter> Waiter;     // blocking request
  std::shared_ptr<TAsyncEntry> Async;  // asynchronous request
};

struct TConnection::TLink {
  // The socket is moved onto the strand, so its completions run there
  // without a wrapper (and so can run on the thread that started them).
  TLink(asio::ip::tcp::socket ASocket, const TStrand& AStrand, uint64_t AGeneration)
      : Socket(AStrand), Deadline(AStrand), HandlerTimer(AStrand), Generation(AGeneration) {
    asio::error_code ec;
    const auto protocol = ASocket.local_endpoint(ec).protocol();
    const auto fd = ASocket.release(ec);
    if (!ec) Socket.assign(protocol, fd, ec);
  }

  struct TWrite {
    TBytes Frame;
    size_t Sent = 0;  // bytes already written
    TWriteDone Done;
  };

  asio::ip::tcp::socket Socket;
  asio::steady_timer Deadline;
  asio::steady_timer HandlerTimer;
  const uint64_t Generation;
  std::string Address;  // cached: the socket cannot tell it once closed

  // Strand only.
  bool Ended = false;
  bool Reading = false;
  uint8_t Code = 0;
  uint8_t Head[FrameHeadTailSize] = {};
  TFrameHead FrameHead;
  TBytes Payload;
  TClock::time_point ReadDeadline = kNever;
  TClock::time_point WriteDeadline = kNever;
  bool DeadlineArmed = false;
  bool HandlerTimerArmed = false;
  bool Draining = false;
  uint64_t NextIncoming = 0;
  uint8_t Discard[512] = {};

  // Requests, answers and counts, shared with callers' and task threads.
  Mutex Lock;
  bool Closed GUARDED_BY(Lock) = false;
  std::vector<TPending> Pending GUARDED_BY(Lock);
  int Incoming GUARDED_BY(Lock) = 0;
  bool ReadPaused GUARDED_BY(Lock) = false;
  // Incoming requests not answered yet, oldest first (all share one time
  // limit, so the first one is always the next to expire).
  std::map<uint64_t, std::shared_ptr<TIncoming>> InFlight GUARDED_BY(Lock);

  // The writing side. Any thread may write: a frame goes straight to the
  // socket when nothing is queued before it, which spares a thread hand-over
  // per frame; what the socket does not take at once is queued and written
  // from the strand. The socket is closed only under this lock, so a direct
  // write never meets a closed (or reused) descriptor.
  Mutex WriteLock;
  bool AcceptWrites GUARDED_BY(WriteLock) = true;
  bool SocketClosed GUARDED_BY(WriteLock) = false;
  std::deque<TWrite> Writes GUARDED_BY(WriteLock);
  size_t QueuedBytes GUARDED_BY(WriteLock) = 0;
  bool Writing GUARDED_BY(WriteLock) = false;  // the strand owns the queue's head
  bool CloseAfterWrites GUARDED_BY(WriteLock) = false;
};

struct TConnection::TIncoming {
  int64_t ID = 0;
  bool Log = false;
  TClock::time_point Deadline;
  std::atomic<bool> Answered{false};
};

struct TConnection::TConnectAttempt {
  explicit TConnectAttempt(const TStrand& AStrand) : Socket(AStrand), Resolver(AStrand), Timer(AStrand) {}
  asio::ip::tcp::socket Socket;
  asio::ip::tcp::resolver Resolver;
  asio::steady_timer Timer;
  std::string Host;
  uint16_t Port = 0;
  std::function<void(bool)> Done;
  bool Finished = false;
  bool TimedOut = false;
};

// ---------------------------------------------------------------------------

TConnection::TConnection(TNetRuntime& ARuntime, THandler AHandler)
    : FRuntime(ARuntime),
      FTimeouts(ARuntime.Timeouts()),
      FHandler(std::move(AHandler)),
      FStrand(asio::make_strand(ARuntime.NextIo())) {}

TConnection::~TConnection() {
  // Nothing is in flight any more (every operation holds a reference), so the
  // socket can be closed here directly.
  if (TLinkPtr link = CurrentLink()) CloseSocket(link);
}

void TConnection::CloseSocket(const TLinkPtr& ALink) {
  MutexLock lock(ALink->WriteLock);
  ALink->AcceptWrites = false;
  ALink->SocketClosed = true;
  asio::error_code ec;
  ALink->Socket.close(ec);
}

TConnection::TLinkPtr TConnection::CurrentLink() const {
  MutexLock lock(FLinkLock);
  return FLink;
}

TConnection::TLinkPtr TConnection::CurrentOpenLink() const {
  TLinkPtr link = CurrentLink();
  if (!link) return nullptr;
  MutexLock lock(link->Lock);
  return link->Closed ? nullptr : link;
}

bool TConnection::IsConnected() const { return CurrentOpenLink() != nullptr; }

std::string TConnection::GetRemoteAddress() const {
  TLinkPtr link = CurrentLink();
  return link ? link->Address : std::string();
}

uint64_t TConnection::LinkGeneration() const {
  MutexLock lock(FLinkLock);
  return FGeneration;
}

size_t TConnection::PendingCount() const {
  TLinkPtr link = CurrentLink();
  if (!link) return 0;
  MutexLock lock(link->Lock);
  return link->Pending.size();
}

int TConnection::IncomingCount() const {
  TLinkPtr link = CurrentLink();
  if (!link) return 0;
  MutexLock lock(link->Lock);
  return link->Incoming;
}

void TConnection::PostToStrand(std::function<void()> AFn) {
  asio::post(FStrand, [self = Self(), fn = std::move(AFn)] {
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
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(ASocket));
  asio::dispatch(FStrand, [self = Self(), socket] { self->EstablishLink(std::move(*socket)); });
}

void TConnection::EstablishLink(asio::ip::tcp::socket ASocket) {
  asio::error_code ec;
  ASocket.set_option(asio::ip::tcp::no_delay(true), ec);
  const std::string address = EndpointText(ASocket);
  TLinkPtr link;
  {
    MutexLock lock(FLinkLock);
    link = std::make_shared<TLink>(std::move(ASocket), FStrand, ++FGeneration);
    // Complete before other threads can see the link.
    link->Address = address;
    FLink = link;
  }
  ReadCode(link);
  RunHook(link, [this] { OnLinkEstablished(); });
}

void TConnection::ConnectAsync(const std::string& AHost, uint16_t APort, std::function<void(bool)> ADone) {
  asio::dispatch(FStrand, [self = Self(), host = AHost, APort, done = std::move(ADone)]() mutable {
    auto attempt = std::make_shared<TConnectAttempt>(self->FStrand);
    attempt->Host = host;
    attempt->Port = APort;
    attempt->Done = std::move(done);
    self->FConnecting = attempt;
    attempt->Timer.expires_after(self->FTimeouts.Connect);
    attempt->Timer.async_wait([self, attempt](const asio::error_code& ec) {
      if (ec || attempt->Finished) return;
      attempt->TimedOut = true;
      asio::error_code ignored;
      attempt->Socket.close(ignored);
      attempt->Resolver.cancel();
    });
    asio::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    if (!ec)
      self->TryConnect(attempt, asio::ip::tcp::endpoint(address, APort), true);
    else
      self->Resolve(attempt);
  });
}

void TConnection::TryConnect(const std::shared_ptr<TConnectAttempt>& AAttempt,
                             const asio::ip::tcp::endpoint& AEndpoint, bool AThenResolve) {
  if (AAttempt->Finished) return;
  if (AAttempt->TimedOut) return FinishConnect(AAttempt, false);
  asio::error_code ec;
  if (AAttempt->Socket.is_open()) AAttempt->Socket.close(ec);
  AAttempt->Socket.open(asio::ip::tcp::v4(), ec);
  if (ec) return AThenResolve ? Resolve(AAttempt) : FinishConnect(AAttempt, false);
  SetCloseOnExec(AAttempt->Socket.native_handle());
  AAttempt->Socket.async_connect(
      AEndpoint, [self = Self(), AAttempt, AThenResolve](const asio::error_code& e) {
        if (AAttempt->Finished) return;
        if (!e) return self->FinishConnect(AAttempt, true);
        if (AThenResolve && !AAttempt->TimedOut) return self->Resolve(AAttempt);
        self->FinishConnect(AAttempt, false);
      });
}

void TConnection::Resolve(const std::shared_ptr<TConnectAttempt>& AAttempt) {
  if (AAttempt->Finished) return;
  if (AAttempt->TimedOut) return FinishConnect(AAttempt, false);
  AAttempt->Resolver.async_resolve(
      asio::ip::tcp::v4(), AAttempt->Host, std::string(),
      asio::bind_executor(FStrand, [self = Self(), AAttempt](const asio::error_code& e,
                                                              asio::ip::tcp::resolver::results_type results) {
        if (AAttempt->Finished) return;
        if (e || results.empty()) return self->FinishConnect(AAttempt, false);
        self->TryConnect(AAttempt, asio::ip::tcp::endpoint(results.begin()->endpoint().address(), AAttempt->Port),
                         false);
      }));
}

void TConnection::FinishConnect(const std::shared_ptr<TConnectAttempt>& AAttempt, bool AOk) {
  if (AAttempt->Finished) return;
  AAttempt->Finished = true;
  AAttempt->Timer.cancel();
  if (FConnecting == AAttempt) FConnecting.reset();
  if (AOk) {
    EstablishLink(std::move(AAttempt->Socket));
  } else {
    asio::error_code ec;
    AAttempt->Socket.close(ec);
  }
  auto done = std::move(AAttempt->Done);
  if (done) {
    try {
      done(AOk);
    } catch (...) {
    }
  }
}

bool TConnection::Connect(const std::string& AHost, uint16_t APort) {
  KELTO_ASSERT(!TNetRuntime::InNetThread());
  struct TResult {
    Mutex Lock;
    CondVar Changed;
    bool Done GUARDED_BY(Lock) = false;
    bool Ok GUARDED_BY(Lock) = false;
  };
  auto result = std::make_shared<TResult>();
  ConnectAsync(AHost, APort, [result](bool ok) {
    {
      MutexLock lock(result->Lock);
      result->Done = true;
      result->Ok = ok;
    }
    result->Changed.NotifyAll();
  });
  MutexLock lock(result->Lock);
  // The attempt has its own time-out; the margin only guards against a
  // runtime that has been stopped underneath.
  result->Changed.WaitFor(lock, FTimeouts.Connect + std::chrono::seconds(5),
                          [&]() EXCLUSIVE_LOCKS_REQUIRED(result->Lock) { return result->Done; });
  return result->Done && result->Ok;
}

void TConnection::Disconnect(bool AGraceful) {
  asio::dispatch(FStrand, [self = Self(), AGraceful] {
    if (TLinkPtr link = self->CurrentLink()) self->EndLink(link, AGraceful);
  });
}

void TConnection::Abort() {
  FIsShuttingDown.store(true);
  asio::dispatch(FStrand, [self = Self()] {
    if (auto attempt = self->FConnecting) {
      asio::error_code ec;
      attempt->TimedOut = true;
      attempt->Socket.close(ec);
      attempt->Resolver.cancel();
    }
    if (TLinkPtr link = self->CurrentLink()) self->EndLink(link, false);
  });
}

void TConnection::EndLink(const TLinkPtr& ALink, bool AGraceful) {
  if (ALink->Ended) return;
  ALink->Ended = true;
  std::vector<TPending> pending;
  {
    MutexLock lock(ALink->Lock);
    ALink->Closed = true;
    pending.swap(ALink->Pending);
    ALink->Incoming = 0;
    ALink->InFlight.clear();
  }
  ALink->ReadDeadline = kNever;
  ALink->WriteDeadline = kNever;
  ALink->Deadline.cancel();
  ALink->HandlerTimer.cancel();
  bool closeNow = false;
  {
    MutexLock lock(ALink->WriteLock);
    ALink->AcceptWrites = false;
    if (AGraceful && !ALink->SocketClosed) {
      // What is queued still goes out, then the graceful close.
      ALink->CloseAfterWrites = true;
      closeNow = !ALink->Writing && ALink->Writes.empty();
    } else {
      ALink->Writes.clear();
      ALink->QueuedBytes = 0;
      ALink->SocketClosed = true;
      asio::error_code ec;
      ALink->Socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      ALink->Socket.close(ec);
    }
  }
  if (closeNow) BeginGracefulClose(ALink);
  for (auto& entry : pending) {
    if (entry.Waiter) entry.Waiter->Finish(TWaiter::Lost);
    if (entry.Async) {
      entry.Async->Timer.cancel();
      if (auto done = std::move(entry.Async->Done)) {
        try {
          done(TRequestOutcome::LinkLost, TBytes());
        } catch (...) {
        }
      }
    }
  }
  CallDoDisconnect();
}

void TConnection::CallDoDisconnect() {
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

// ---------------------------------------------------------------------------
// Reading

void TConnection::SetReadDeadline(const TLinkPtr& ALink, bool AReading) {
  ALink->ReadDeadline = AReading ? TClock::now() + FTimeouts.Receive : kNever;
  if (AReading) ArmDeadline(ALink);
}

void TConnection::ArmDeadline(const TLinkPtr& ALink) {
  // One timer serves both deadlines; moving a deadline later costs nothing:
  // the timer fires at the old time, finds it moved, and waits again.
  if (ALink->DeadlineArmed || ALink->Ended) return;
  const auto at = std::min(ALink->ReadDeadline, ALink->WriteDeadline);
  if (at == kNever) return;
  ALink->DeadlineArmed = true;
  ALink->Deadline.expires_at(at);
  ALink->Deadline.async_wait([self = Self(), ALink](const asio::error_code& ec) { self->OnDeadline(ALink, ec); });
}

void TConnection::OnDeadline(const TLinkPtr& ALink, const asio::error_code& AError) {
  ALink->DeadlineArmed = false;
  if (ALink->Ended) return;
  (void)AError;  // a cancelled wait re-checks like an expired one
  const auto now = TClock::now();
  if (now >= ALink->ReadDeadline || now >= ALink->WriteDeadline) return EndLink(ALink, false);
  ArmDeadline(ALink);
}

void TConnection::ReadCode(const TLinkPtr& ALink) {
  if (ALink->Ended) return;
  ALink->Reading = true;
  SetReadDeadline(ALink, true);
  asio::async_read(ALink->Socket, asio::buffer(&ALink->Code, 1),
                   Cont([self = Self(), ALink](const asio::error_code& ec, size_t) {
                     self->OnCode(ALink, ec);
                   }));
}

bool TConnection::ReadDone(const TLinkPtr& ALink, const asio::error_code& AError) {
  ALink->Reading = false;
  if (ALink->Ended) {
    // A link closing gracefully reads on only to see its peer's close.
    if (ALink->Draining) {
      if (!AError) {
        DrainUntilClosed(ALink);
      } else {
        CloseSocket(ALink);
        ALink->Deadline.cancel();
      }
    }
    return false;
  }
  if (AError) {
    EndLink(ALink, false);
    return false;
  }
  return true;
}

void TConnection::OnCode(const TLinkPtr& ALink, const asio::error_code& AError) {
  if (!ReadDone(ALink, AError)) return;
  TCodeAction action = TCodeAction::Fail;
  try {
    action = OnCodeByte(ALink->Code);
  } catch (const ESocketError&) {
    action = TCodeAction::Fail;
  } catch (...) {
    action = TCodeAction::OneByte;
  }
  if (ALink->Ended) return;
  switch (action) {
    case TCodeAction::OneByte:
      return ReadCode(ALink);
    case TCodeAction::StopReading:
      return SetReadDeadline(ALink, false);
    case TCodeAction::Fail:
      return EndLink(ALink, false);
    case TCodeAction::FullFrame:
      break;
  }
  ALink->Reading = true;
  SetReadDeadline(ALink, true);
  asio::async_read(ALink->Socket, asio::buffer(ALink->Head),
                   Cont([self = Self(), ALink](const asio::error_code& ec, size_t) {
                     self->OnHead(ALink, ec);
                   }));
}

void TConnection::OnHead(const TLinkPtr& ALink, const asio::error_code& AError) {
  if (!ReadDone(ALink, AError)) return;
  ALink->FrameHead = DecodeFrameHead(ALink->Head);
  if (ALink->FrameHead.Length > MaxFramePayload) {
    NetLog::Error("<" + ALink->Address + ">: frame of " + std::to_string(ALink->FrameHead.Length) +
                  " bytes refused, link closed");
    return EndLink(ALink, false);
  }
  ALink->Payload.clear();
  ReadPayload(ALink);
}

void TConnection::ReadPayload(const TLinkPtr& ALink) {
  const size_t have = ALink->Payload.size();
  const size_t want = ALink->FrameHead.Length;
  if (have == want) return OnFrame(ALink);
  const size_t step = std::min(kPayloadStep, want - have);
  ALink->Payload.resize(have + step);
  ALink->Reading = true;
  SetReadDeadline(ALink, true);
  asio::async_read(ALink->Socket, asio::buffer(ALink->Payload.data() + have, step),
                   Cont([self = Self(), ALink](const asio::error_code& ec, size_t) {
                     if (self->ReadDone(ALink, ec)) self->ReadPayload(ALink);
                   }));
}

void TConnection::OnFrame(const TLinkPtr& ALink) {
  TResponseData frame;
  frame.RequestData.Code = ALink->Code;
  frame.RequestData.ID = ALink->FrameHead.ID;
  frame.Data = std::move(ALink->Payload);
  ALink->Payload = TBytes();
  const uint8_t code = frame.RequestData.Code;
  if (code == LoggedResponse || code == QuietResponse) {
    // The next frame is read while this one is handled.
    ReadCode(ALink);
    return WriteResponseData(ALink, std::move(frame), code == LoggedResponse);
  }
  bool paused;
  {
    MutexLock lock(ALink->Lock);
    ++ALink->Incoming;
    // Back-pressure: the peer's bytes wait in TCP until an answer goes out.
    paused = ALink->ReadPaused = ALink->Incoming >= MaxIncomingPerLink;
  }
  if (paused)
    SetReadDeadline(ALink, false);
  else
    ReadCode(ALink);
  AddIncomRequest(ALink, std::move(frame));
}

// ---------------------------------------------------------------------------
// Writing

void TConnection::QueueWrite(const TLinkPtr& ALink, TBytes AFrame, TWriteDone ADone) {
  enum { Queued, Written, Failed, Overfull } outcome = Queued;
  bool startStrand = false;
  {
    MutexLock lock(ALink->WriteLock);
    if (!ALink->AcceptWrites) return;  // that link is over; nothing of it goes out
    size_t sent = 0;
    if (!ALink->Writing && ALink->Writes.empty()) {
      const ssize_t n = ::send(ALink->Socket.native_handle(), AFrame.data(), AFrame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(AFrame.size())) {
        outcome = Written;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        outcome = Failed;
        ALink->AcceptWrites = false;
      } else {
        sent = n > 0 ? static_cast<size_t>(n) : 0;
      }
    }
    if (outcome == Queued) {
      ALink->QueuedBytes += AFrame.size() - sent;
      ALink->Writes.push_back({std::move(AFrame), sent, std::move(ADone)});
      if (ALink->QueuedBytes > MaxQueuedWriteBytes) {
        outcome = Overfull;
        ALink->AcceptWrites = false;
      } else if (!ALink->Writing) {
        ALink->Writing = true;
        startStrand = true;
      }
    }
  }
  switch (outcome) {
    case Written:
      if (ADone) {
        try {
          ADone(*this, ALink, AFrame);
        } catch (...) {
        }
      }
      return;
    case Failed:
    case Overfull:
      // The peer is gone, or does not read what it is sent.
      asio::dispatch(FStrand, [self = Self(), ALink] { self->EndLink(ALink, false); });
      return;
    case Queued:
      if (startStrand) asio::dispatch(FStrand, [self = Self(), ALink] { self->WriteNext(ALink); });
      return;
  }
}

void TConnection::WriteNext(const TLinkPtr& ALink) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool closeNow = false;
  {
    MutexLock lock(ALink->WriteLock);
    if (ALink->SocketClosed) {
      ALink->Writing = false;
      return;
    }
    if (ALink->Writes.empty()) {
      ALink->Writing = false;
      closeNow = ALink->CloseAfterWrites;
    } else {
      // Other threads only append: the head stays where it is.
      const auto& head = ALink->Writes.front();
      data = head.Frame.data() + head.Sent;
      size = head.Frame.size() - head.Sent;
    }
  }
  if (!data) {
    ALink->WriteDeadline = kNever;
    if (closeNow) BeginGracefulClose(ALink);
    return;
  }
  ALink->WriteDeadline = TClock::now() + FTimeouts.Receive;
  ArmDeadline(ALink);
  asio::async_write(ALink->Socket, asio::buffer(data, size),
                    Cont([self = Self(), ALink](const asio::error_code& ec, size_t) {
                      TLink::TWrite done;
                      {
                        MutexLock lock(ALink->WriteLock);
                        if (ALink->Writes.empty()) {  // cleared by an abrupt end
                          ALink->Writing = false;
                          return;
                        }
                        done = std::move(ALink->Writes.front());
                        ALink->Writes.pop_front();
                        ALink->QueuedBytes -= done.Frame.size() - done.Sent;
                        if (ec) {
                          ALink->Writes.clear();
                          ALink->QueuedBytes = 0;
                          ALink->Writing = false;
                          ALink->AcceptWrites = false;
                        }
                      }
                      if (ec) {
                        if (ALink->Ended) return self->CloseSocket(ALink);
                        return self->EndLink(ALink, false);
                      }
                      if (done.Done) {
                        try {
                          done.Done(*self, ALink, done.Frame);
                        } catch (...) {
                        }
                      }
                      self->WriteNext(ALink);
                    }));
}

void TConnection::BeginGracefulClose(const TLinkPtr& ALink) {
  if (ALink->Draining) return;
  ALink->Draining = true;
  asio::error_code ec;
  {
    MutexLock lock(ALink->WriteLock);
    ALink->CloseAfterWrites = false;
    if (!ALink->SocketClosed) ALink->Socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  if (ec) return CloseSocket(ALink);
  ALink->Deadline.expires_after(FTimeouts.GracefulClose);
  ALink->Deadline.async_wait([self = Self(), ALink](const asio::error_code& e) {
    if (!e) self->CloseSocket(ALink);
  });
  if (!ALink->Reading) DrainUntilClosed(ALink);
  // Otherwise the read already armed sees the peer's close and ends; the
  // timer closes the socket at the latest.
}

void TConnection::DrainUntilClosed(const TLinkPtr& ALink) {
  ALink->Reading = true;
  ALink->Socket.async_read_some(asio::buffer(ALink->Discard),
                                Cont([self = Self(), ALink](const asio::error_code& ec, size_t) {
                                  self->ReadDone(ALink, ec);
                                }));
}

void TConnection::SendOneByte(uint8_t ACode) {
  if (TLinkPtr link = CurrentLink()) QueueWrite(link, TBytes{ACode}, nullptr);
}

// ---------------------------------------------------------------------------
// Outgoing requests

bool TConnection::SendRequest(uint8_t ACode, const TBytes& ABytes, bool ALog) {
  TLinkPtr link = CurrentOpenLink();
  if (!link) return false;
  const int64_t id = NewRequestId();
  {
    MutexLock lock(link->Lock);
    if (link->Closed) return false;
    link->Pending.push_back({ACode, id, nullptr, nullptr});
  }
  TWriteDone done;
  if (ALog) {
    done = [ACode, id](TConnection&, const TLinkPtr& l, const TBytes& f) {
      NetLog::Traffic("<" + l->Address + ">[my][" + std::to_string(ACode) + " ID " + std::to_string(id) + "]: ",
                      f.data() + FrameHeaderSize, f.size() - FrameHeaderSize, ltOutgo);
    };
  }
  QueueWrite(link, EncodeFrame(ACode, id, ABytes), std::move(done));
  return true;
}

TBytes TConnection::DoRequest(uint8_t ACode, const TBytes& ABytes) {
  KELTO_ASSERT(!TNetRuntime::InNetThread());
  TLinkPtr link = CurrentOpenLink();
  if (!link) throw ESocketError(kNotConnected);
  const int64_t id = NewRequestId();
  NetLog::Traffic("<" + link->Address + ">[my][" + std::to_string(ACode) + " ID " + std::to_string(id) + "]: ",
                  ABytes.data(), ABytes.size(), ltOutgo);
  auto waiter = std::make_shared<TWaiter>();
  {
    MutexLock lock(link->Lock);
    if (link->Closed) throw ESocketError(kLinkLost);
    link->Pending.push_back({ACode, id, waiter, nullptr});
  }
  QueueWrite(link, EncodeFrame(ACode, id, ABytes), nullptr);

  TWaiter::TState state;
  TBytes data;
  {
    MutexLock lock(waiter->Lock);
    waiter->Changed.WaitFor(lock, FTimeouts.Request,
                            [&]() EXCLUSIVE_LOCKS_REQUIRED(waiter->Lock) { return waiter->State != TWaiter::Waiting; });
    state = waiter->State;
    data = std::move(waiter->Data);
  }
  // Collect: the entry leaves the list whatever happened to it.
  {
    MutexLock lock(link->Lock);
    auto& pending = link->Pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const TPending& p) { return p.Waiter == waiter; }),
                  pending.end());
  }
  if (FIsShuttingDown.load()) {
    asio::dispatch(FStrand, [self = Self(), link] { self->EndIfStoppingAndReady(link); });
  }
  switch (state) {
    case TWaiter::Answered:
      return data;
    case TWaiter::Lost:
      throw ESocketError(kLinkLost);
    case TWaiter::Waiting:
      break;
  }
  return NetLog::TimeoutAnswer();
}

void TConnection::AsyncRequest(uint8_t ACode, const TBytes& ABytes, TAnswerCallback ADone) {
  auto payload = std::make_shared<TBytes>(ABytes);
  asio::dispatch(FStrand, [self = Self(), ACode, payload, done = std::move(ADone)]() mutable {
    TLinkPtr link = self->CurrentOpenLink();
    if (!link || link->Ended) {
      try {
        done(TRequestOutcome::LinkLost, TBytes());
      } catch (...) {
      }
      return;
    }
    const int64_t id = NewRequestId();
    NetLog::Traffic("<" + link->Address + ">[my][" + std::to_string(ACode) + " ID " + std::to_string(id) + "]: ",
                    payload->data(), payload->size(), ltOutgo);
    auto entry = std::make_shared<TAsyncEntry>(self->FStrand, std::move(done));
    {
      MutexLock lock(link->Lock);
      link->Pending.push_back({ACode, id, nullptr, entry});
    }
    entry->Timer.expires_after(self->FTimeouts.Request);
    entry->Timer.async_wait([self, link, entry](const asio::error_code& ec) {
      if (!ec) self->OnAsyncTimeout(link, entry);
    });
    self->QueueWrite(link, EncodeFrame(ACode, id, *payload), nullptr);
  });
}

void TConnection::OnAsyncTimeout(const TLinkPtr& ALink, const std::shared_ptr<TAsyncEntry>& AEntry) {
  {
    MutexLock lock(ALink->Lock);
    auto& pending = ALink->Pending;
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const TPending& p) { return p.Async == AEntry; }),
                  pending.end());
  }
  if (auto done = std::move(AEntry->Done)) {
    RunHook(ALink, [&] { done(TRequestOutcome::TimedOut, NetLog::TimeoutAnswer()); });
  }
  EndIfStoppingAndReady(ALink);
}

void TConnection::AbortBlockingRequests() {
  asio::dispatch(FStrand, [self = Self()] {
    TLinkPtr link = self->CurrentLink();
    if (!link) return;
    std::vector<TPending> taken;
    {
      MutexLock lock(link->Lock);
      auto& pending = link->Pending;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->Waiter || it->Async) {
          taken.push_back(std::move(*it));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& entry : taken) {
      if (entry.Waiter) entry.Waiter->Finish(TWaiter::Lost);
      if (entry.Async) {
        entry.Async->Timer.cancel();
        if (auto done = std::move(entry.Async->Done)) {
          self->RunHook(link, [&] { done(TRequestOutcome::LinkLost, TBytes()); });
        }
      }
    }
    self->EndIfStoppingAndReady(link);
  });
}

// ---------------------------------------------------------------------------
// Answers and incoming requests

void TConnection::WriteResponseData(const TLinkPtr& ALink, TResponseData AResponse, bool ALog) {
  const int64_t id = AResponse.RequestData.ID;
  if (ALog) {
    NetLog::Traffic("<" + ALink->Address + ">[my][ID " + std::to_string(id) + "]: ", AResponse.Data.data(),
                    AResponse.Data.size(), ltIncom);
  }
  bool forgotten = false;
  std::shared_ptr<TAsyncEntry> async;
  TResponseData answer;
  {
    MutexLock lock(ALink->Lock);
    auto& pending = ALink->Pending;
    auto it = std::find_if(pending.begin(), pending.end(), [&](const TPending& p) { return p.ID == id; });
    if (it == pending.end()) return;  // late or unknown: dropped
    if (it->Waiter) {
      it->Waiter->Finish(TWaiter::Answered, std::move(AResponse.Data));
      return;  // collected by the waiting caller
    }
    answer.RequestData.Code = it->Code;
    answer.RequestData.ID = id;
    answer.Data = std::move(AResponse.Data);
    if (it->Async)
      async = std::move(it->Async);
    else
      forgotten = true;
    pending.erase(it);
  }
  if (async) {
    async->Timer.cancel();
    if (auto done = std::move(async->Done)) {
      RunHook(ALink, [&] { done(TRequestOutcome::Answered, answer.Data); });
    }
  } else if (forgotten) {
    RunHook(ALink, [&] { ProcessCommand(answer); });
  }
  EndIfStoppingAndReady(ALink);
}

void TConnection::AddIncomRequest(const TLinkPtr& ALink, TResponseData ARequest) {
  // Counted by the reader already.
  auto incoming = std::make_shared<TIncoming>();
  incoming->ID = ARequest.RequestData.ID;
  incoming->Log = !IsRecordRangeCode(ARequest.RequestData.Code);
  incoming->Deadline = TClock::now() + FTimeouts.Handler;
  if (incoming->Log) {
    NetLog::Traffic("<" + ALink->Address + ">[" + std::to_string(ARequest.RequestData.Code) +
                        " ID:" + std::to_string(incoming->ID) + "]: ",
                    ARequest.Data.data(), ARequest.Data.size(), ltIncom);
  }
  const uint64_t seq = ALink->NextIncoming++;
  {
    MutexLock lock(ALink->Lock);
    ALink->InFlight.emplace(seq, incoming);
  }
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
  // task thread itself, which saves waking an io thread.
  const uint8_t code = ARequest.RequestData.Code;
  auto request = std::make_shared<TResponseData>(std::move(ARequest));
  const bool keyWork = code == SignChallenge || code == ValidateTxn;
  auto work = [self = Self(), ALink, incoming, request, seq, keyWork] {
    TBytes answer;
    try {
      answer = self->FHandler(*request, self.get());
    } catch (const std::exception& e) {
      answer = TCommandHandler::ErrorAnswer(e.what());
    } catch (...) {
      answer = TCommandHandler::ErrorAnswer({});
    }
    if (incoming->Answered.exchange(true)) return;  // too late: the time-out answer went out
    {
      MutexLock lock(ALink->Lock);
      ALink->InFlight.erase(seq);
    }
    if (keyWork) {
      asio::post(self->FStrand, [self, ALink, incoming, answer = std::move(answer)] {
        self->SendResponse(ALink, incoming->ID, answer, incoming->Log);
      });
      return;
    }
    self->SendResponse(ALink, incoming->ID, answer, incoming->Log);
  };
  if (keyWork)
    FRuntime.PostKeyTask(std::move(work));
  else
    FRuntime.PostTask(std::move(work));
}

void TConnection::ArmHandlerTimer(const TLinkPtr& ALink) {
  if (ALink->HandlerTimerArmed || ALink->Ended) return;
  TClock::time_point at;
  {
    MutexLock lock(ALink->Lock);
    if (ALink->InFlight.empty()) return;
    at = ALink->InFlight.begin()->second->Deadline;
  }
  ALink->HandlerTimerArmed = true;
  ALink->HandlerTimer.expires_at(at);
  ALink->HandlerTimer.async_wait([self = Self(), ALink](const asio::error_code& ec) {
    ALink->HandlerTimerArmed = false;
    if (ec || ALink->Ended) return;
    self->OnHandlerTimer(ALink);
  });
}

void TConnection::OnHandlerTimer(const TLinkPtr& ALink) {
  const auto now = TClock::now();
  std::vector<std::shared_ptr<TIncoming>> expired;
  {
    MutexLock lock(ALink->Lock);
    auto& inFlight = ALink->InFlight;
    while (!inFlight.empty() && inFlight.begin()->second->Deadline <= now) {
      expired.push_back(std::move(inFlight.begin()->second));
      inFlight.erase(inFlight.begin());
    }
  }
  for (auto& incoming : expired) {
    if (!incoming->Answered.exchange(true)) SendResponse(ALink, incoming->ID, TBytes{ErrorAnswer}, incoming->Log);
  }
  ArmHandlerTimer(ALink);
}

void TConnection::SendResponse(const TLinkPtr& ALink, int64_t AReqID, const TBytes& ABytes, bool ALog) {
  // Any thread. A link that has ended takes nothing: its peer never sees this.
  QueueWrite(ALink, EncodeFrame(ALog ? LoggedResponse : QuietResponse, AReqID, ABytes),
             [AReqID, ALog](TConnection& self, const TLinkPtr& link, const TBytes& frame) {
               bool resume;
               {
                 MutexLock lock(link->Lock);
                 if (link->Incoming > 0) --link->Incoming;
                 resume = link->ReadPaused && link->Incoming < MaxIncomingPerLink;
                 if (resume) link->ReadPaused = false;
               }
               if (ALog) {
                 NetLog::Traffic("<" + link->Address + ">[ID " + std::to_string(AReqID) + "]: ",
                                 frame.data() + FrameHeaderSize, frame.size() - FrameHeaderSize, ltOutgo);
               }
               if (resume || self.IsShuttingDown()) {
                 asio::dispatch(self.FStrand, [s = self.Self(), link, resume] {
                   if (resume) s->ReadCode(link);
                   s->EndIfStoppingAndReady(link);
                 });
               }
             });
}

// ---------------------------------------------------------------------------
// Stopping

bool TConnection::IsLinkReady(const TLinkPtr& ALink) const {
  MutexLock lock(ALink->Lock);
  return ALink->Closed || (ALink->Pending.empty() && ALink->Incoming == 0);
}

bool TConnection::IsReadyToStop() const {
  TLinkPtr link = CurrentLink();
  return !link || IsLinkReady(link);
}

void TConnection::EndIfStoppingAndReady(const TLinkPtr& ALink) {
  if (!FIsShuttingDown.load() || ALink->Ended) return;
  if (IsLinkReady(ALink)) EndLink(ALink, true);
}

void TConnection::Stop() {
  FIsShuttingDown.store(true);
  asio::dispatch(FStrand, [self = Self()] {
    if (TLinkPtr link = self->CurrentLink()) self->EndIfStoppingAndReady(link);
  });
}

}  // namespace kelto
