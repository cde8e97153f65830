#include "Net/NetConnection.h"

#include <algorithm>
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
  TLink(asio::ip::tcp::socket ASocket, const TStrand& AStrand, uint64_t AGeneration)
      : Socket(std::move(ASocket)), Deadline(AStrand), Generation(AGeneration) {}

  struct TWrite {
    TBytes Frame;
    TWriteDone Done;
  };

  asio::ip::tcp::socket Socket;
  asio::steady_timer Deadline;
  const uint64_t Generation;
  std::string Address;  // cached: the socket cannot tell it once closed

  // Strand only.
  bool Ended = false;
  bool ReadPaused = false;
  bool Reading = false;
  uint8_t Code = 0;
  uint8_t Head[FrameHeadTailSize] = {};
  TFrameHead FrameHead;
  TBytes Payload;
  TClock::time_point ReadDeadline = kNever;
  TClock::time_point WriteDeadline = kNever;
  bool DeadlineArmed = false;
  std::deque<TWrite> Writes;
  size_t QueuedBytes = 0;
  bool Writing = false;
  bool CloseAfterWrites = false;
  bool Draining = false;
  uint8_t Discard[512] = {};

  // Shared with callers' threads.
  Mutex Lock;
  bool Closed GUARDED_BY(Lock) = false;
  std::vector<TPending> Pending GUARDED_BY(Lock);
  int Incoming GUARDED_BY(Lock) = 0;
};

struct TConnection::TConnectAttempt {
  TConnectAttempt(asio::io_context& AIo, const TStrand& AStrand) : Socket(AIo), Resolver(AIo), Timer(AStrand) {}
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
      FStrand(asio::make_strand(ARuntime.Io())) {}

TConnection::~TConnection() {
  // Nothing is in flight any more (every operation holds a reference), so the
  // socket can be closed here directly.
  TLinkPtr link = CurrentLink();
  if (link) {
    asio::error_code ec;
    link->Socket.close(ec);
  }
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
  TLinkPtr link;
  {
    MutexLock lock(FLinkLock);
    link = std::make_shared<TLink>(std::move(ASocket), FStrand, ++FGeneration);
    FLink = link;
  }
  link->Address = EndpointText(link->Socket);
  ReadCode(link);
  RunHook(link, [this] { OnLinkEstablished(); });
}

void TConnection::ConnectAsync(const std::string& AHost, uint16_t APort, std::function<void(bool)> ADone) {
  asio::dispatch(FStrand, [self = Self(), host = AHost, APort, done = std::move(ADone)]() mutable {
    auto attempt = std::make_shared<TConnectAttempt>(self->FRuntime.Io(), self->FStrand);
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
      AEndpoint, asio::bind_executor(FStrand, [self = Self(), AAttempt, AThenResolve](const asio::error_code& e) {
        if (AAttempt->Finished) return;
        if (!e) return self->FinishConnect(AAttempt, true);
        if (AThenResolve && !AAttempt->TimedOut) return self->Resolve(AAttempt);
        self->FinishConnect(AAttempt, false);
      }));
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
  }
  ALink->ReadDeadline = kNever;
  ALink->WriteDeadline = kNever;
  ALink->Deadline.cancel();
  asio::error_code ec;
  if (AGraceful && ALink->Socket.is_open()) {
    ALink->CloseAfterWrites = true;
    if (!ALink->Writing) BeginGracefulClose(ALink);
  } else {
    ALink->Writes.clear();
    ALink->QueuedBytes = 0;
    ALink->Socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    ALink->Socket.close(ec);
  }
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
                   asio::bind_executor(FStrand, [self = Self(), ALink](const asio::error_code& ec, size_t) {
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
        asio::error_code ignored;
        ALink->Socket.close(ignored);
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
                   asio::bind_executor(FStrand, [self = Self(), ALink](const asio::error_code& ec, size_t) {
                     self->OnHead(ALink, ec);
                   }));
}

void TConnection::OnHead(const TLinkPtr& ALink, const asio::error_code& AError) {
  if (!ReadDone(ALink, AError)) return;
  ALink->FrameHead = DecodeFrameHead(ALink->Head);
  if (ALink->FrameHead.Length > MaxFramePayload) {
    try {
      DoLog("<" + ALink->Address + ">: frame of " + std::to_string(ALink->FrameHead.Length) +
                " bytes refused, link closed",
            ltError);
    } catch (...) {
    }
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
                   asio::bind_executor(FStrand, [self = Self(), ALink](const asio::error_code& ec, size_t) {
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
  int incoming;
  {
    MutexLock lock(ALink->Lock);
    incoming = ALink->Incoming;
  }
  if (incoming + 1 >= MaxIncomingPerLink) {
    // Back-pressure: the peer's bytes wait in TCP until an answer goes out.
    ALink->ReadPaused = true;
    SetReadDeadline(ALink, false);
  } else {
    ReadCode(ALink);
  }
  AddIncomRequest(ALink, std::move(frame));
}

// ---------------------------------------------------------------------------
// Writing

void TConnection::QueueWrite(const TLinkPtr& ALink, TBytes AFrame, TWriteDone ADone) {
  if (ALink->Ended) return;
  ALink->QueuedBytes += AFrame.size();
  ALink->Writes.push_back({std::move(AFrame), std::move(ADone)});
  if (ALink->QueuedBytes > MaxQueuedWriteBytes) return EndLink(ALink, false);
  if (!ALink->Writing) WriteNext(ALink);
}

void TConnection::WriteNext(const TLinkPtr& ALink) {
  if (ALink->Writes.empty()) {
    ALink->WriteDeadline = kNever;
    if (ALink->CloseAfterWrites) BeginGracefulClose(ALink);
    return;
  }
  ALink->Writing = true;
  ALink->WriteDeadline = TClock::now() + FTimeouts.Receive;
  ArmDeadline(ALink);
  asio::async_write(ALink->Socket, asio::buffer(ALink->Writes.front().Frame),
                    asio::bind_executor(FStrand, [self = Self(), ALink](const asio::error_code& ec, size_t) {
                      ALink->Writing = false;
                      if (ALink->Writes.empty()) return;  // cleared by an abrupt end
                      TLink::TWrite done = std::move(ALink->Writes.front());
                      ALink->Writes.pop_front();
                      ALink->QueuedBytes -= done.Frame.size();
                      if (ec) {
                        ALink->Writes.clear();
                        ALink->QueuedBytes = 0;
                        if (ALink->CloseAfterWrites) {
                          asio::error_code ignored;
                          ALink->Socket.close(ignored);
                        }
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
  ALink->CloseAfterWrites = false;
  asio::error_code ec;
  ALink->Socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) {
    ALink->Socket.close(ec);
    return;
  }
  ALink->Deadline.expires_after(FTimeouts.GracefulClose);
  ALink->Deadline.async_wait([ALink](const asio::error_code& e) {
    if (e) return;
    asio::error_code ignored;
    ALink->Socket.close(ignored);
  });
  if (!ALink->Reading) DrainUntilClosed(ALink);
  // Otherwise the read already armed sees the peer's close and ends; the
  // timer closes the socket at the latest.
}

void TConnection::DrainUntilClosed(const TLinkPtr& ALink) {
  ALink->Reading = true;
  ALink->Socket.async_read_some(asio::buffer(ALink->Discard),
                                asio::bind_executor(FStrand, [self = Self(), ALink](const asio::error_code& ec, size_t) {
                                  self->ReadDone(ALink, ec);
                                }));
}

void TConnection::SendOneByte(uint8_t ACode) {
  asio::dispatch(FStrand, [self = Self(), ACode] {
    if (TLinkPtr link = self->CurrentLink()) self->QueueWrite(link, TBytes{ACode}, nullptr);
  });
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
  TBytes frame = EncodeFrame(ACode, id, ABytes);
  asio::dispatch(FStrand, [self = Self(), link, frame = std::move(frame), ACode, id, ALog]() mutable {
    TWriteDone done;
    if (ALog) {
      done = [ACode, id](TConnection&, const TLinkPtr& l, const TBytes& f) {
        NetLog::Traffic("<" + l->Address + ">[my][" + std::to_string(ACode) + " ID " + std::to_string(id) + "]: ",
                        f.data() + FrameHeaderSize, f.size() - FrameHeaderSize, ltOutgo);
      };
    }
    self->QueueWrite(link, std::move(frame), std::move(done));
  });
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
  TBytes frame = EncodeFrame(ACode, id, ABytes);
  asio::dispatch(FStrand, [self = Self(), link, frame = std::move(frame)]() mutable {
    self->QueueWrite(link, std::move(frame), nullptr);
  });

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
  const bool log = !IsRecordRangeCode(ARequest.RequestData.Code);
  const int64_t id = ARequest.RequestData.ID;
  if (log) {
    NetLog::Traffic("<" + ALink->Address + ">[" + std::to_string(ARequest.RequestData.Code) +
                        " ID:" + std::to_string(id) + "]: ",
                    ARequest.Data.data(), ARequest.Data.size(), ltIncom);
  }
  {
    MutexLock lock(ALink->Lock);
    ++ALink->Incoming;
  }
  // Whichever comes first, the handler's result or the time limit, is the one
  // answer; both run on the strand, so a plain flag decides.
  struct TState {
    explicit TState(const TStrand& AStrand) : Timer(AStrand) {}
    asio::steady_timer Timer;
    bool Answered = false;
  };
  auto state = std::make_shared<TState>(FStrand);
  auto self = Self();
  state->Timer.expires_after(FTimeouts.Handler);
  state->Timer.async_wait([self, ALink, state, id, log](const asio::error_code& ec) {
    if (ec || state->Answered) return;
    state->Answered = true;
    self->SendResponse(ALink, id, TBytes{ErrorAnswer}, log);
  });
  auto request = std::make_shared<TResponseData>(std::move(ARequest));
  FRuntime.PostTask([self, ALink, state, request, id, log] {
    TBytes answer;
    try {
      answer = self->FHandler(*request, self.get());
    } catch (const std::exception& e) {
      answer = TBytes{ErrorAnswer};
      const TBytes text = TextToBytes(e.what());
      answer.insert(answer.end(), text.begin(), text.end());
    } catch (...) {
      answer = TBytes{ErrorAnswer};
    }
    auto result = std::make_shared<TBytes>(std::move(answer));
    asio::post(self->FStrand, [self, ALink, state, result, id, log] {
      if (state->Answered) return;  // too late: the time-out answer went out
      state->Answered = true;
      state->Timer.cancel();
      self->SendResponse(ALink, id, *result, log);
    });
  });
}

void TConnection::SendResponse(const TLinkPtr& ALink, int64_t AReqID, const TBytes& ABytes, bool ALog) {
  if (ALink->Ended) return;  // that link is gone; its peer never sees this answer
  QueueWrite(ALink, EncodeFrame(ALog ? LoggedResponse : QuietResponse, AReqID, ABytes),
             [AReqID, ALog](TConnection& self, const TLinkPtr& link, const TBytes& frame) {
               {
                 MutexLock lock(link->Lock);
                 if (link->Incoming > 0) --link->Incoming;
               }
               if (ALog) {
                 NetLog::Traffic("<" + link->Address + ">[ID " + std::to_string(AReqID) + "]: ",
                                 frame.data() + FrameHeaderSize, frame.size() - FrameHeaderSize, ltOutgo);
               }
               if (link->ReadPaused && !link->Ended) {
                 link->ReadPaused = false;
                 self.ReadCode(link);
               }
               self.EndIfStoppingAndReady(link);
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
