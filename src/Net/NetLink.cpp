#include "Net/NetLink.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "Net/NetAnswerBudget.h"
#include "Net/NetTrafficLog.h"

namespace kelto {

namespace {

using TClock = std::chrono::steady_clock;
constexpr TClock::time_point kNever = TClock::time_point::max();
// What a queued frame holds besides its buffer: the entry, its share of the
// queue's blocks, the allocator's headers and the callback's state.
constexpr size_t kQueuedEntryCost = 128;
// A payload's room starts at this and doubles each time the bytes that have
// arrived fill it (up to the announced length): memory follows what the peer
// really sent, not what it announced, and a large payload is copied (and its
// pages touched anew) only a few times on its way in, not once per step.
constexpr size_t kPayloadFirstRoom = 64 * 1024;

// A completion handler marked as the continuation of the handler that starts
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
TContinuation<THandlerFn> AsContinuation(THandlerFn AFn) {
  return TContinuation<THandlerFn>{std::move(AFn)};
}

std::string EndpointText(const asio::ip::tcp::socket& ASocket) {
  asio::error_code ec;
  const auto ep = ASocket.remote_endpoint(ec);
  if (ec) return std::string();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

size_t TNetLink::UnsentAnswersInAll() { return TAnswerBudget::Get().InUse(); }

// The socket is moved onto the strand, so its completions run there without
// a wrapper (and so can run on the thread that started them).
TNetLink::TNetLink(asio::ip::tcp::socket ASocket, const TStrand& AStrand, uint64_t AGeneration,
                   std::weak_ptr<TEvents> AEvents, const TNetTimeouts& ATimeouts)
    : FStrand(AStrand),
      FEvents(std::move(AEvents)),
      FTimeouts(ATimeouts),
      FGeneration(AGeneration),
      FAddress(EndpointText(ASocket)),
      FSocket(FStrand),
      FDeadline(FStrand) {
  asio::error_code ec;
  const auto protocol = ASocket.local_endpoint(ec).protocol();
  const auto fd = ASocket.release(ec);
  if (!ec) FSocket.assign(protocol, fd, ec);
}

TNetLink::~TNetLink() { ReleaseUnsentAnswers(); }

bool TNetLink::Ended() const {
  FRole.AssertOnStrand();
  return FEnded;
}

void TNetLink::Fail(const TEventsPtr& AOwner) {
  if (!FEnded && AOwner) AOwner->OnLinkFailed(*this);
}

void TNetLink::CloseSocket() {
  MutexLock lock(FWriteLock);
  FAcceptWrites = false;
  FSocketClosed = true;
  asio::error_code ec;
  FSocket.close(ec);
}

void TNetLink::End(bool AGraceful) {
  FRole.AssertOnStrand();
  if (FEnded) return;
  FEnded = true;
  {
    MutexLock lock(FSpareLock);
    FSpareClosed = true;
    TBytes().swap(FSpareRoom);
  }
  FReadDeadline = kNever;
  FWriteDeadline = kNever;
  FDeadline.cancel();
  bool closeNow = false;
  {
    MutexLock lock(FWriteLock);
    FAcceptWrites = false;
    if (AGraceful && !FSocketClosed) {
      // What is queued still goes out, then the graceful close.
      FCloseAfterWrites = true;
      closeNow = !FWriting && FWrites.empty();
    } else {
      FWrites.clear();
      FQueuedBytes = 0;
      FQueuedOneByte.reset();
      FSocketClosed = true;
      asio::error_code ec;
      FSocket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      FSocket.close(ec);
    }
  }
  // What is still queued goes out unaccounted: the link reads no more.
  ReleaseUnsentAnswers();
  if (closeNow) BeginGracefulClose(FEvents.lock());
}

// ---------------------------------------------------------------------------
// Reading

void TNetLink::ReadNext() {
  FRole.AssertOnStrand();
  if (FEnded || FReading) return;
  FReadWanted = true;
  if (HoldReading()) return;
  FReadWanted = false;
  if (TEventsPtr owner = FEvents.lock()) ReadCode(owner);
}

void TNetLink::PauseReading() {
  FRole.AssertOnStrand();
  FReadWanted = false;
  FReadDeadline = kNever;
}

bool TNetLink::HoldReading() {
  // A peer that asks and does not read its answers would otherwise have the
  // node hold them for it, link after link.
  size_t owed;
  {
    MutexLock lock(FWriteLock);
    owed = FUnsentAnswers;
    FReadHeld = owed >= MaxUnsentAnswers;
    if (FReadHeld) FReadDeadline = kNever;  // not the peer's turn to send
    if (FReadHeld) return true;
  }
  // A link that owes nothing reads on (one request at a time, while the
  // process owes too many): the peers that take their answers stay served.
  if (owed == 0) return false;
  const bool below = TAnswerBudget::Get().Below(FTimeouts.UnsentAnswers, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      asio::post(self->FStrand, [self] {
        self->FRole.AssertOnStrand();
        self->ResumeReading();
      });
    }
  });
  if (below) return false;
  // Its own answers going out let it read on as well.
  MutexLock lock(FWriteLock);
  if (FUnsentAnswers == 0) return false;
  FReadHeld = true;
  FReadDeadline = kNever;
  return true;
}

void TNetLink::ResumeReading() {
  if (FEnded || !FReadWanted || FReading) return;
  if (HoldReading()) return;
  FReadWanted = false;
  if (TEventsPtr owner = FEvents.lock()) ReadCode(owner);
}

void TNetLink::AnswerSent(const TBytes& AFrame) {
  if (AFrame.size() < FrameHeaderSize || AFrame[0] != QuietResponse) return;
  bool owed = false;
  bool resume = false;
  {
    MutexLock lock(FWriteLock);
    if (FUnsentAnswers > 0) {
      --FUnsentAnswers;
      owed = true;
      resume = FReadHeld;
      FReadHeld = false;
    }
  }
  if (owed) TAnswerBudget::Get().Give(1);
  if (resume) {
    asio::post(FStrand, [self = shared_from_this()] {
      self->FRole.AssertOnStrand();
      self->ResumeReading();
    });
  }
}

void TNetLink::ReleaseUnsentAnswers() {
  size_t owed = 0;
  {
    MutexLock lock(FWriteLock);
    owed = FUnsentAnswers;
    FUnsentAnswers = 0;
  }
  if (owed > 0) TAnswerBudget::Get().Give(owed);
}

void TNetLink::SetReadDeadline(const TEventsPtr& AOwner, bool AReading) {
  FReadDeadline = AReading ? TClock::now() + FTimeouts.Receive : kNever;
  if (AReading) ArmDeadline(AOwner);
}

void TNetLink::ArmDeadline(const TEventsPtr& AOwner) {
  // One timer serves both deadlines; moving a deadline later costs nothing:
  // the timer fires at the old time, finds it moved, and waits again.
  if (FDeadlineArmed || FEnded) return;
  const auto at = std::min(FReadDeadline, FWriteDeadline);
  if (at == kNever) return;
  FDeadlineArmed = true;
  FDeadline.expires_at(at);
  FDeadline.async_wait([self = shared_from_this(), AOwner](const asio::error_code&) {
    // A cancelled wait re-checks like an expired one.
    self->FRole.AssertOnStrand();
    self->OnDeadline(AOwner);
  });
}

void TNetLink::OnDeadline(const TEventsPtr& AOwner) {
  FDeadlineArmed = false;
  if (FEnded) return;
  const auto now = TClock::now();
  if (now >= FReadDeadline || now >= FWriteDeadline) return Fail(AOwner);
  ArmDeadline(AOwner);
}

void TNetLink::ReadCode(const TEventsPtr& AOwner) {
  if (FEnded) return;
  FReading = true;
  SetReadDeadline(AOwner, true);
  asio::async_read(FSocket, asio::buffer(&FCode, 1),
                   AsContinuation([self = shared_from_this(), AOwner](const asio::error_code& ec, size_t) {
                     self->FRole.AssertOnStrand();
                     if (self->ReadDone(AOwner, ec)) self->OnCode(AOwner);
                   }));
}

bool TNetLink::ReadDone(const TEventsPtr& AOwner, const asio::error_code& AError) {
  FReading = false;
  if (FEnded) {
    // A link closing gracefully reads on only to see its peer's close.
    if (FDraining) {
      if (!AError) {
        DrainUntilClosed(AOwner);
      } else {
        CloseSocket();
        FDeadline.cancel();
      }
    }
    return false;
  }
  if (AError) {
    Fail(AOwner);
    return false;
  }
  return true;
}

void TNetLink::OnCode(const TEventsPtr& AOwner) {
  const TCodeAction action = AOwner->OnLinkCode(*this, FCode);
  if (FEnded) return;
  switch (action) {
    case TCodeAction::OneByte:
      return ReadCode(AOwner);
    case TCodeAction::StopReading:
      FReadDeadline = kNever;
      return;
    case TCodeAction::Fail:
      return Fail(AOwner);
    case TCodeAction::FullFrame:
      FPayloadLimit = MaxFramePayload;
      break;
    case TCodeAction::SmallFrame:
      FPayloadLimit = MaxUnacceptedPayload;
      break;
  }
  FReading = true;
  SetReadDeadline(AOwner, true);
  asio::async_read(FSocket, asio::buffer(FHead),
                   AsContinuation([self = shared_from_this(), AOwner](const asio::error_code& ec, size_t) {
                     self->FRole.AssertOnStrand();
                     if (self->ReadDone(AOwner, ec)) self->OnHead(AOwner);
                   }));
}

void TNetLink::OnHead(const TEventsPtr& AOwner) {
  FFrameHead = DecodeFrameHead(FHead);
  // Refused before anything is allocated for it.
  if (FFrameHead.Length > FPayloadLimit) {
    NetLog::Error("<" + FAddress + ">: frame of " + std::to_string(FFrameHead.Length) + " bytes refused, link closed");
    return Fail(AOwner);
  }
  if (IsRecordRangeCode(FCode)) {
    // An answer is owed from now until it has gone into the socket.
    bool counted = false;
    {
      MutexLock lock(FWriteLock);
      if (FAcceptWrites) {
        ++FUnsentAnswers;
        counted = true;
      }
    }
    if (counted) TAnswerBudget::Get().Take();
  }
  FPayload = TBytes();
  FPayloadHave = 0;
  ReadPayload(AOwner);
}

void TNetLink::GrowRoom(size_t AHave, size_t AWant) {
  // A room given back is memory already held (so using it trusts no announced
  // length) whose pages are already in: the bytes so far move into it, and
  // the memory they leave is freed.
  TBytes spare;
  {
    MutexLock lock(FSpareLock);
    spare.swap(FSpareRoom);
  }
  // But a room much larger than the payload would keep that much in use.
  if (spare.size() > AHave && AWant > kPayloadFirstRoom && AWant >= spare.size() / 2) {
    std::copy_n(FPayload.data(), AHave, spare.data());
    FPayload.swap(spare);
    return;
  }
  size_t room = std::max(kPayloadFirstRoom, 2 * AHave);
  // Near the end the whole payload at once: a last step of a few bytes would
  // hold the payload twice while it moves. Still never more than three times
  // what has arrived.
  if (room + room / 2 >= AWant) room = AWant;
  FPayload.reserve(room);  // exactly: resize alone may double past the length
  FPayload.resize(room);
}

void TNetLink::GiveBackRoom(TBytes ARoom) {
  ARoom.resize(ARoom.capacity());
  {
    MutexLock lock(FSpareLock);
    if (FSpareClosed) return;  // the link has ended: ARoom is freed
    if (ARoom.size() > FSpareRoom.size()) FSpareRoom.swap(ARoom);
  }
}

void TNetLink::ReadPayload(const TEventsPtr& AOwner) {
  const size_t have = FPayloadHave;
  const size_t want = FFrameHead.Length;
  if (have == want) {
    // Handed on as it is, without a copy; a room given back may be longer
    // than the payload, and is cut to it (its memory stays with it).
    FPayload.resize(want);
    TResponseData frame;
    frame.RequestData.Code = FCode;
    frame.RequestData.ID = FFrameHead.ID;
    frame.Data = std::move(FPayload);
    FPayload = TBytes();
    FPayloadHave = 0;
    return AOwner->OnLinkFrame(*this, std::move(frame));
  }
  if (have == FPayload.size()) GrowRoom(have, want);
  FReading = true;
  SetReadDeadline(AOwner, true);
  // Whatever has arrived, up to the room there is and never past the
  // payload: each completion is a part of the frame, and restarts the receive
  // time-out.
  const size_t end = std::min(FPayload.size(), want);
  FSocket.async_read_some(asio::buffer(FPayload.data() + have, end - have),
                          AsContinuation([self = shared_from_this(), AOwner](const asio::error_code& ec, size_t n) {
                            self->FRole.AssertOnStrand();
                            if (!self->ReadDone(AOwner, ec)) return;
                            self->FPayloadHave += n;
                            self->ReadPayload(AOwner);
                          }));
}

// ---------------------------------------------------------------------------
// Writing

void TNetLink::Write(TBytes AFrame, TWriteDone ADone) {
  enum { Queued, Written, Failed, Overfull } outcome = Queued;
  bool startStrand = false;
  {
    MutexLock lock(FWriteLock);
    if (!FAcceptWrites) return;  // that link is over; nothing of it goes out
    if (AFrame.size() == 1 && !ADone && FQueuedOneByte.test(AFrame[0])) return;
    size_t sent = 0;
    if (!FWriting && FWrites.empty()) {
      const ssize_t n = ::send(FSocket.native_handle(), AFrame.data(), AFrame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(AFrame.size())) {
        outcome = Written;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        outcome = Failed;
        FAcceptWrites = false;
      } else {
        sent = n > 0 ? static_cast<size_t>(n) : 0;
      }
    }
    if (outcome == Queued) {
      // The whole buffer stays until its last byte is written.
      const size_t cost = AFrame.capacity() + kQueuedEntryCost;
      FQueuedBytes += cost;
      if (AFrame.size() == 1) FQueuedOneByte.set(AFrame[0]);
      FWrites.push_back({std::move(AFrame), sent, std::move(ADone), cost});
      if (FQueuedBytes > MaxQueuedWriteBytes) {
        outcome = Overfull;
        FAcceptWrites = false;
      } else if (!FWriting) {
        FWriting = true;
        startStrand = true;
      }
    }
  }
  switch (outcome) {
    case Written:
      AnswerSent(AFrame);
      if (ADone) {
        try {
          ADone(*this, AFrame);
        } catch (...) {
        }
      }
      return;
    case Failed:
    case Overfull:
      // The peer is gone, or does not read what it is sent.
      asio::dispatch(FStrand, [self = shared_from_this(), owner = FEvents.lock()] {
        self->FRole.AssertOnStrand();
        self->Fail(owner);
      });
      return;
    case Queued:
      if (startStrand) {
        asio::dispatch(FStrand, [self = shared_from_this(), owner = FEvents.lock()] {
          self->FRole.AssertOnStrand();
          self->WriteNext(owner);
        });
      }
      return;
  }
}

void TNetLink::WriteNext(const TEventsPtr& AOwner) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool closeNow = false;
  {
    MutexLock lock(FWriteLock);
    if (FSocketClosed) {
      FWriting = false;
      return;
    }
    if (FWrites.empty()) {
      FWriting = false;
      closeNow = FCloseAfterWrites;
    } else {
      // Other threads only append: the head stays where it is.
      const auto& head = FWrites.front();
      // Being written now: a later one of the same byte is queued anew.
      if (head.Frame.size() == 1) FQueuedOneByte.reset(head.Frame[0]);
      data = head.Frame.data() + head.Sent;
      size = head.Frame.size() - head.Sent;
    }
  }
  if (!data) {
    FWriteDeadline = kNever;
    if (closeNow) BeginGracefulClose(AOwner);
    return;
  }
  FWriteDeadline = TClock::now() + FTimeouts.Receive;
  ArmDeadline(AOwner);
  asio::async_write(FSocket, asio::buffer(data, size),
                    AsContinuation([self = shared_from_this(), AOwner](const asio::error_code& ec, size_t) {
                      self->FRole.AssertOnStrand();
                      self->OnWritten(AOwner, ec);
                    }));
}

void TNetLink::OnWritten(const TEventsPtr& AOwner, const asio::error_code& AError) {
  TQueuedWrite done;
  {
    MutexLock lock(FWriteLock);
    if (FWrites.empty()) {  // cleared by an abrupt end
      FWriting = false;
      return;
    }
    done = std::move(FWrites.front());
    FWrites.pop_front();
    FQueuedBytes -= done.Cost;
    if (AError) {
      FWrites.clear();
      FQueuedBytes = 0;
      FQueuedOneByte.reset();
      FWriting = false;
      FAcceptWrites = false;
    }
  }
  if (AError) {
    if (FEnded) return CloseSocket();
    return Fail(AOwner);
  }
  AnswerSent(done.Frame);
  if (done.Done) {
    try {
      done.Done(*this, done.Frame);
    } catch (...) {
    }
  }
  WriteNext(AOwner);
}

void TNetLink::BeginGracefulClose(const TEventsPtr& AOwner) {
  if (FDraining) return;
  FDraining = true;
  asio::error_code ec;
  {
    MutexLock lock(FWriteLock);
    FCloseAfterWrites = false;
    if (!FSocketClosed) FSocket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  if (ec) return CloseSocket();
  FDeadline.expires_after(FTimeouts.GracefulClose);
  // Holds the owner too: the owner's end would close the socket before the
  // peer has seen the final frame and closed its side.
  FDeadline.async_wait([self = shared_from_this(), AOwner](const asio::error_code& e) {
    self->FRole.AssertOnStrand();
    if (!e) self->CloseSocket();
  });
  if (!FReading) DrainUntilClosed(AOwner);
  // Otherwise the read already armed sees the peer's close and ends; the
  // timer closes the socket at the latest.
}

void TNetLink::DrainUntilClosed(const TEventsPtr& AOwner) {
  FReading = true;
  FSocket.async_read_some(asio::buffer(FDiscard),
                          AsContinuation([self = shared_from_this(), AOwner](const asio::error_code& ec, size_t) {
                            self->FRole.AssertOnStrand();
                            self->ReadDone(AOwner, ec);
                          }));
}

}  // namespace kelto
