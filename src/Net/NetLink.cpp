// TNetLink's life: its socket taken over, the two deadlines it keeps on one
// timer, its failure reported to the owner, and its end (abrupt or graceful;
// see NetLink.h). The frame reader is in NetLinkRead.cpp, the write queue and
// the graceful close in NetLinkWrite.cpp.
//
// End, Ended and the deadlines run on the link's strand only; CloseSocket on
// any thread. The caller keeps the link in a
// shared_ptr: every operation in flight holds it.
#include "Net/NetLink.h"

#include <sys/ioctl.h>

#include <algorithm>

namespace kelto {

namespace {

std::string EndpointText(const asio::ip::tcp::socket& ASocket) {
  asio::error_code ec;
  const auto ep = ASocket.remote_endpoint(ec);
  if (ec) return std::string();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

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

TNetLink::~TNetLink() {
  CountPayload(0, 0);
}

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
  FReadDeadline = Never;
  FWriteDeadline = Never;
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
  if (closeNow) BeginGracefulClose(FEvents.lock());
}

// ---------------------------------------------------------------------------
// Deadlines

void TNetLink::SetReadDeadline(const TEventsPtr& AOwner, bool AReading) {
  FReadDeadline = AReading ? TClock::now() + FTimeouts.Receive : Never;
  if (AReading) ArmDeadline(AOwner);
}

void TNetLink::ArmDeadline(const TEventsPtr& AOwner) {
  // One timer serves both deadlines; moving a deadline later costs nothing:
  // the timer fires at the old time, finds it moved, and waits again.
  if (FDeadlineArmed || FEnded) return;
  const auto at = std::min(FReadDeadline, FWriteDeadline);
  if (at == Never) return;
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
  if (now >= FReadDeadline && FLowWater > 1) {
    // Bytes of the payload that came in time, fewer than the read waits for:
    // the peer is slow, not silent. The read takes them now, and waits for
    // the next part in full time.
    int queued = 0;
    if (::ioctl(FSocket.native_handle(), FIONREAD, &queued) == 0 && queued > 0) {
      SetLowWater(1);
      FReadDeadline = now + FTimeouts.Receive;
    }
  }
  if (now >= FReadDeadline || now >= FWriteDeadline) return Fail(AOwner);
  ArmDeadline(AOwner);
}

}  // namespace kelto
