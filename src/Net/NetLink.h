// TNetLink: one TCP link of a connection: its socket, the frame reader, the
// write queue and the two deadlines (a frame must arrive, and a queued frame
// must be written, within the receive time-out). What the frames mean is the
// owner's business: the link reports every code byte, every whole frame and
// its own failure to the owner's TEvents, and the owner decides when reading
// goes on and when the link ends.
//
// The link lives on its owner's strand: the reader, the deadlines, End and
// every event run there, one at a time. Write and CloseSocket may be called
// from any thread. Every operation in flight holds the link and its owner
// (the owner is held only weakly otherwise, so the owner may keep its links).
// Once ended, a link reports nothing more and takes no further frame; a
// graceful end still writes out what was queued before it.
//
// What a peer can make the link hold is bounded: a one-byte frame already
// waiting in the queue is not queued again, and the queue's memory (not only
// its frame bytes) counts against its cap. How many answers the link may owe
// is its owner's to bound: it pauses reading meanwhile.
//
// The class is defined across three files: NetLink.cpp (life, deadlines,
// end), NetLinkRead.cpp (the frame reader) and NetLinkWrite.cpp (the write
// queue and the graceful close).
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "Net/NetFrame.h"
#include "Net/NetRuntime.h"
#include "Net/NetStrand.h"
#include "Platform/Sync.h"

namespace kelto {

class TNetLink : public std::enable_shared_from_this<TNetLink> {
 public:
  // What to do after the code byte of a frame has been read.
  enum class TCodeAction {
    FullFrame,    // read ID, length and payload, then report the frame
    SmallFrame,   // the same, but a length over MaxSmallPayload fails the link
    OneByte,      // the owner has handled a one-byte frame; read the next frame
    StopReading,  // read nothing more on this link
    Fail,         // the link fails (as a read error would)
  };

  // The owner's side; every call runs on the strand, while the link has not
  // ended.
  class TEvents {
   public:
    virtual TCodeAction OnLinkCode(TNetLink& ALink, uint8_t ACode) = 0;
    // A whole frame; the owner then calls ReadNext or PauseReading.
    virtual void OnLinkFrame(TNetLink& ALink, TResponseData AFrame) = 0;
    // Lost, timed out, refused a frame, or a write failed: the owner ends it.
    virtual void OnLinkFailed(TNetLink& ALink) = 0;

   protected:
    ~TEvents() = default;
  };

  // Runs once the whole frame is in the socket: on the writing thread or on
  // the strand. It waits in the queue, so it must not hold the link: it is
  // handed it.
  using TWriteDone = std::function<void(TNetLink& ALink, const TBytes& AFrame)>;

  // Frames queued for writing beyond this end the link: its peer is not
  // reading.
  static constexpr size_t MaxQueuedWriteBytes = 64u * 1024u * 1024u;
  // The bound of a small frame: a genuine request a peer sends the node's
  // server, or a genuine answer to its challenge, is far smaller.
  static constexpr uint32_t MaxSmallPayload = 4096;
  // Of the payloads every link of the process is reading: the bytes arrived
  // so far and the room held for them (diagnostics).
  struct TPayloadsInAll {
    size_t Arrived = 0;
    size_t Room = 0;
  };
  static TPayloadsInAll PayloadsInAll();

  // Takes over ASocket (connected); reads nothing until ReadNext.
  TNetLink(asio::ip::tcp::socket ASocket, const TStrand& AStrand, uint64_t AGeneration,
           std::weak_ptr<TEvents> AEvents, const TNetTimeouts& ATimeouts);
  virtual ~TNetLink();
  TNetLink(const TNetLink&) = delete;
  TNetLink& operator=(const TNetLink&) = delete;

  // "ip:port" of the peer, as it was when the link came up.
  const std::string& Address() const { return FAddress; }
  // Which of its owner's links this is, from 1.
  uint64_t Generation() const { return FGeneration; }

  // On the strand only (each checks it).
  // Reads the next frame.
  void ReadNext();
  // Reads nothing (and keeps no read deadline) until ReadNext.
  void PauseReading();
  bool Ended() const;
  // Ends the link: no more events, no more frames taken. Abruptly, the socket
  // closes at once and the queue is dropped; gracefully, what is queued still
  // goes out, then the sending side shuts and the peer has GracefulClose to
  // close its side. Only the first call counts.
  void End(bool AGraceful);

  // Any thread. A frame goes straight to the socket when nothing is queued
  // before it, which spares a thread hand-over per frame; what the socket
  // does not take at once is queued and written from the strand. Frames of
  // one thread go out in the order written, never interleaved with others.
  // Nothing is written once the link has ended (ADone does not run then).
  // A one-byte frame without ADone is dropped while the same byte still waits
  // in the queue: one pending reply to a flood of pings is enough.
  void Write(TBytes AFrame, TWriteDone ADone);
  // Closes the socket now (the owner is going away).
  void CloseSocket();

  // Any thread: the memory of a payload this link handed on, once its owner
  // is done with it. The next large payload is read into it rather than into
  // fresh memory, whose pages would all be faulted in anew; it is freed by a
  // payload too small for it, or when the link ends.
  void GiveBackRoom(TBytes ARoom);

 private:
  struct TQueuedWrite {
    TBytes Frame;
    size_t Sent = 0;  // bytes already written
    TWriteDone Done;
    size_t Cost = 0;  // what it holds in memory, counted in FQueuedBytes
  };
  using TEventsPtr = std::shared_ptr<TEvents>;
  using TClock = std::chrono::steady_clock;
  // A deadline not set.
  static constexpr TClock::time_point Never = TClock::time_point::max();

  void Fail(const TEventsPtr& AOwner) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  // After every read: false when the frame reader must not go on.
  bool ReadDone(const TEventsPtr& AOwner, const asio::error_code& AError) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void ReadCode(const TEventsPtr& AOwner) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void OnCode(const TEventsPtr& AOwner) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void OnHead(const TEventsPtr& AOwner) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void ReadPayload(const TEventsPtr& AOwner) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  // Makes room for more of a payload of AWant bytes whose first AHave bytes
  // fill FPayload.
  void GrowRoom(size_t AHave, size_t AWant) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  // Brings this link's part of PayloadsInAll to what it now reads and holds.
  void CountPayload(size_t AArrived, size_t ARoom) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  // How many bytes must wait in the socket before a read completes (at least
  // one); the system is asked only when it changes.
  void SetLowWater(size_t ABytes) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void SetReadDeadline(const TEventsPtr& AOwner, bool AReading) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void ArmDeadline(const TEventsPtr& AOwner) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void OnDeadline(const TEventsPtr& AOwner) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void WriteNext(const TEventsPtr& AOwner) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void OnWritten(const TEventsPtr& AOwner, const asio::error_code& AError) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void BeginGracefulClose(const TEventsPtr& AOwner) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void DrainUntilClosed(const TEventsPtr& AOwner) EXCLUSIVE_LOCKS_REQUIRED(FRole);

  const TStrand FStrand;
  const TStrandRole FRole{FStrand};
  const std::weak_ptr<TEvents> FEvents;
  const TNetTimeouts FTimeouts;
  const uint64_t FGeneration;
  const std::string FAddress;  // kept: a closed socket cannot tell it

  // Read and written through on the strand; written to directly and closed
  // only under FWriteLock, so a direct write never meets a closed (or reused)
  // descriptor.
  asio::ip::tcp::socket FSocket;

  asio::steady_timer FDeadline GUARDED_BY(FRole);
  bool FEnded GUARDED_BY(FRole) = false;
  bool FReading GUARDED_BY(FRole) = false;
  bool FDraining GUARDED_BY(FRole) = false;
  bool FDeadlineArmed GUARDED_BY(FRole) = false;
  TClock::time_point FReadDeadline GUARDED_BY(FRole) = Never;
  TClock::time_point FWriteDeadline GUARDED_BY(FRole) = Never;
  uint8_t FCode GUARDED_BY(FRole) = 0;
  uint8_t FHead[FrameHeadTailSize] GUARDED_BY(FRole) = {};
  TFrameHead FFrameHead GUARDED_BY(FRole);
  uint32_t FPayloadLimit GUARDED_BY(FRole) = MaxFramePayload;
  // The payload being read: its bytes so far are the first FPayloadHave; the
  // rest is room for what comes next.
  TBytes FPayload GUARDED_BY(FRole);
  size_t FPayloadHave GUARDED_BY(FRole) = 0;
  // This link's part of PayloadsInAll.
  size_t FArrivedCounted GUARDED_BY(FRole) = 0;
  size_t FRoomCounted GUARDED_BY(FRole) = 0;
  // The socket's receive low-water mark as last set.
  size_t FLowWater GUARDED_BY(FRole) = 1;
  // Room given back, for the next large payload.
  Mutex FSpareLock;
  TBytes FSpareRoom GUARDED_BY(FSpareLock);
  bool FSpareClosed GUARDED_BY(FSpareLock) = false;
  uint8_t FDiscard[512] GUARDED_BY(FRole) = {};

  Mutex FWriteLock;
  bool FAcceptWrites GUARDED_BY(FWriteLock) = true;
  bool FSocketClosed GUARDED_BY(FWriteLock) = false;
  std::deque<TQueuedWrite> FWrites GUARDED_BY(FWriteLock);
  size_t FQueuedBytes GUARDED_BY(FWriteLock) = 0;
  bool FWriting GUARDED_BY(FWriteLock) = false;  // the strand owns the queue's head
  bool FCloseAfterWrites GUARDED_BY(FWriteLock) = false;
  // The one-byte frames waiting in the queue (not yet being written).
  std::bitset<256> FQueuedOneByte GUARDED_BY(FWriteLock);
};

}  // namespace kelto
