// TNetLink's frame reader: the code byte, the head (ID and length, refused
// past the limit the owner chose before anything is allocated for it), and
// the payload, read into room that grows geometrically and handed on without
// a copy; the room an owner gives back serves the next large payload. Reading
// waits while the answers this link, or the whole process, owes are too many.
//
// On the link's strand only, except GiveBackRoom (any thread). Each read
// holds the link and its owner; the owner answers every code and frame
// reported, and calls ReadNext (or PauseReading) after each whole frame.
#include "Net/NetLink.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include <asio/post.hpp>
#include <asio/read.hpp>

#include "Net/NetContinuation.h"
#include "Net/NetTrafficLog.h"

namespace kelto {

namespace {

// A payload's room grows with the bytes that have arrived, not with the
// length announced: the rooms are half the payload divided by four again and
// again, down to no less than this, then half the payload, then all of it. So
// the room is never more than four times what has arrived (beyond the first
// room, under a quarter MiB), it is the whole payload only once half of it
// has come, and the fourfold steps land on the half exactly (no last step of
// a few bytes that would move the whole payload for nothing). Fourfold rather
// than twofold: each room left behind is memory touched for nothing, and
// fresh pages are most of what a first large answer costs. A payload of up to
// two first rooms is given its whole room at once.
constexpr size_t kPayloadFirstRoom = 64 * 1024;
constexpr size_t kPayloadGrowth = 4;
// In a payload larger than this, a read completes only once this much, or
// the payload's rest when less, waits in the socket (or the peer's window is
// all but full, or it closes): read as it trickles in, a large answer came
// in two to three times as many reads, each waking the thread and the
// sender, and took a quarter longer than a blocking reader takes. A peer
// that sends less within the receive time-out is still read (see
// OnDeadline). A frame of usual size is read as it comes, with no call to
// the system for the mark.
constexpr size_t kPayloadLowWater = 256 * 1024;

// Of every link of the process: the payload bytes read so far, and the room
// held for them, of the payloads being read.
std::atomic<size_t> gPayloadArrived{0};
std::atomic<size_t> gPayloadRoom{0};

// The room to read on into, once AHave bytes of a payload of AWant fill the
// room there is (see kPayloadFirstRoom).
size_t NextRoom(size_t AHave, size_t AWant) {
  const size_t half = AWant - AWant / 2;
  if (AWant <= 2 * kPayloadFirstRoom || AHave >= half) return AWant;
  size_t room = half;
  for (;;) {
    const size_t smaller = (room + kPayloadGrowth - 1) / kPayloadGrowth;
    if (smaller <= AHave || smaller < kPayloadFirstRoom) return room;
    room = smaller;
  }
}

}  // namespace

TNetLink::TPayloadsInAll TNetLink::PayloadsInAll() { return {gPayloadArrived.load(), gPayloadRoom.load()}; }

void TNetLink::CountPayload(size_t AArrived, size_t ARoom) {
  gPayloadArrived.fetch_add(AArrived - FArrivedCounted, std::memory_order_relaxed);
  gPayloadRoom.fetch_add(ARoom - FRoomCounted, std::memory_order_relaxed);
  FArrivedCounted = AArrived;
  FRoomCounted = ARoom;
}

void TNetLink::ReadNext() {
  FRole.AssertOnStrand();
  if (FEnded || FReading) return;
  if (TEventsPtr owner = FEvents.lock()) ReadCode(owner);
}

void TNetLink::PauseReading() {
  FRole.AssertOnStrand();
  FReadDeadline = Never;  // not the peer's turn to send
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
      FReadDeadline = Never;
      return;
    case TCodeAction::Fail:
      return Fail(AOwner);
    case TCodeAction::FullFrame:
      FPayloadLimit = MaxFramePayload;
      break;
    case TCodeAction::SmallFrame:
      FPayloadLimit = MaxSmallPayload;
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
  const size_t room = NextRoom(AHave, AWant);
  FPayload.reserve(room);  // exactly: resize alone may double past the length
  FPayload.resize(room);
}

void TNetLink::SetLowWater(size_t ABytes) {
  if (ABytes == FLowWater) return;
  const int bytes = static_cast<int>(ABytes);
  // Refused (an old system): reads complete as bytes come, as before.
  if (::setsockopt(FSocket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) FLowWater = ABytes;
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
    // The next frame's code byte must wake the reader.
    SetLowWater(1);
    // Handed on as it is, without a copy; a room given back may be longer
    // than the payload, and is cut to it (its memory stays with it).
    FPayload.resize(want);
    TResponseData frame;
    frame.RequestData.Code = FCode;
    frame.RequestData.ID = FFrameHead.ID;
    frame.Data = std::move(FPayload);
    FPayload = TBytes();
    FPayloadHave = 0;
    CountPayload(0, 0);
    return AOwner->OnLinkFrame(*this, std::move(frame));
  }
  if (have == FPayload.size()) GrowRoom(have, want);
  CountPayload(have, FPayload.capacity());
  FReading = true;
  SetReadDeadline(AOwner, true);
  // Whatever has arrived, up to the room there is and never past the
  // payload: each completion is a part of the frame, and restarts the receive
  // time-out.
  const size_t end = std::min(FPayload.size(), want);
  SetLowWater(want > kPayloadLowWater ? std::min(want - have, kPayloadLowWater) : 1);
  FSocket.async_read_some(asio::buffer(FPayload.data() + have, end - have),
                          AsContinuation([self = shared_from_this(), AOwner](const asio::error_code& ec, size_t n) {
                            self->FRole.AssertOnStrand();
                            if (!self->ReadDone(AOwner, ec)) return;
                            self->FPayloadHave += n;
                            self->ReadPayload(AOwner);
                          }));
}

}  // namespace kelto
