// TNetLink's writer: direct writes into the socket while nothing waits
// before them, the write queue (its memory counted against its cap, one-byte
// replies coalesced) drained from the strand, the record-range answers owed
// given back as they go out, and the graceful close that follows the queue.
//
// Write and the answers' accounting run on any thread, under FWriteLock; the
// queue's head, its completions and the graceful close on the link's strand.
// A write's ADone runs on the thread that wrote the frame's last byte and
// must not hold the link.
#include "Net/NetLink.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "Net/NetContinuation.h"

namespace kelto {

namespace {

// What a queued frame holds besides its buffer: the entry, its share of the
// queue's blocks, the allocator's headers and the callback's state.
constexpr size_t kQueuedEntryCost = 128;

}  // namespace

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
    FWriteDeadline = Never;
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
