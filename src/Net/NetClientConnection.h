// TClientConnection: the node client's link to one archiver. After the
// archiver accepts the link (one byte 38) it either keeps the link alive with
// pings or, holding the synchronisation role, polls the four chains and
// appends what they answer. A poll left unanswered is given up (and the role
// offered to another archiver); a chain whose local file fails is tried again
// later. A lost link, and an archiver that could not be reached at start, is
// tried again with growing waits until the connection is stopped; a link that
// ends before its archiver accepts it, or soon after, counts as a failed
// attempt. The connection reports its end to the node client exactly once,
// and never touches the client afterwards.
//
// The links' part lives in NetClientConnection.cpp, the synchronisation's in
// NetClientConnectionSync.cpp.
//
// Held by std::shared_ptr (made with std::make_shared), by the node client
// and by whatever runs inside the connection. Every hook runs on the
// connection's strand; the state guarded by FClientStrand is touched nowhere
// else. The public functions may be called from any thread (ConnectFirst from
// none of the runtime's).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/steady_timer.hpp>

#include "Net/NetChainSync.h"
#include "Net/NetConnection.h"
#include "Net/NetStrand.h"
#include "Platform/Sync.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

class TNodeClient;

// What the node client shares with its connections; it outlives both, so a
// connection still finishing work after the client has gone finds the client
// detached instead of freed.
struct TClientShared {
  // Taken before the node client's lock (which says so), and so before the
  // role's.
  Mutex Lock;
  TNodeClient* Owner GUARDED_BY(Lock) = nullptr;
  // Runs AFn with the node client while it is still there.
  template <typename F>
  void WithOwner(F&& AFn) {
    MutexLock lock(Lock);
    if (Owner) AFn(*Owner);
  }
  TSyncRole Role;
  // A refused poll answer to the next poll of its chain, in milliseconds.
  std::atomic<int64_t> RefusedPollDelayMs{5000};
  // A chain whose local file failed and has not been written since: its
  // failure has been reported once, whichever link met it.
  std::array<std::atomic<bool>, 4> ChainFailing{};
};

// Reconnection: after the loss of a link that held (see TNetTimeouts::LinkHeld)
// the first attempt follows at once; after the n-th failed attempt in a row
// (n from 1; a link that did not hold is one) the link waits ReconnectWait(n),
// and from the tenth failure on it says so on the console each time.
std::chrono::milliseconds ReconnectWait(const TNetTimeouts& ATimeouts, uint32_t AFailedAttempts);
inline bool ReconnectWarns(uint32_t AFailedAttempts) { return AFailedAttempts >= 10; }

class TClientConnection : public TConnection {
 public:
  TClientConnection(TNetRuntime& ARuntime, std::shared_ptr<TClientShared> AShared, std::string AAddress,
                    uint16_t APort);
  ~TClientConnection() override;

  // "host:port" as configured; names the archiver in every console message.
  std::string GetFullAddress() const { return FAddress + ":" + std::to_string(FPort); }
  // Connects the first link, waiting on the caller's thread (never a network thread).
  bool ConnectFirst() { return Connect(FAddress, FPort); }
  // After a first connect that failed: tries again with the waits of a lost link.
  void RetryLater();

  // Takes the synchronisation role of epoch ARoleEpoch, granted to this
  // connection by the shared role; a stale epoch is ignored. A connection
  // whose link is down hands the role back at once.
  void TakeSyncRole(uint64_t ARoleEpoch);

  // A link a transfer may use: connected, accepted, available, not stopping.
  bool IsUsable() const;
  // True once the end has been reported (or is being reported) to the client.
  bool HasEnded() const { return FEnded.load(); }

  bool SendRequest(uint8_t ACode, const TBytes& ABytes, bool ALog = false) override;
  // Empty at once when stopping or after the archiver's stop notice.
  using TConnection::DoRequest;
  TBytes DoRequest(uint8_t ACode, const TBytes& ABytes, std::chrono::milliseconds ATimeout) override;
  // Also ends a wait between reconnection attempts, and an attempt under way.
  void Stop() override;
  // Ends everything now (the owner is going away).
  void Terminate();

 protected:
  TCodeAction OnCodeByte(uint8_t ACode) override;
  void ProcessCommand(const TResponseData& AResponse) override;
  void TakeCommandAnswer(TResponseData AResponse) override;
  void DoDisconnect() override;
  void OnLinkEstablished() override;

 private:
  enum class TState : uint8_t { Idle, Linked, Connecting, Waiting, Ended };
  struct TChainState {
    bool Outstanding = false;
    uint64_t AskedFrom = 0;
    // The outstanding poll's request ID: only its answer counts.
    int64_t PollId = 0;
    // Counts the polls sent, so a deadline knows whether its poll is the current one.
    uint64_t Sent = 0;
  };

  std::shared_ptr<TClientConnection> SelfClient() {
    return std::static_pointer_cast<TClientConnection>(shared_from_this());
  }
  void Message(const std::string& AText);

  bool HoldsSyncRole() const EXCLUSIVE_LOCKS_REQUIRED(FClientStrand) { return FRoleEpoch != 0; }
  void BeginSyncChains() EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  // Polls the chain from its file's record count, or from ACount when the
  // caller has just appended and so knows it.
  void SendPoll(size_t AChain, std::optional<uint64_t> ACount = std::nullopt) EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  void SchedulePoll(size_t AChain, std::chrono::milliseconds ADelay) EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  // Timer completions, and the other On... handlers below, run on the strand
  // and check so first.
  void OnPollTimer(size_t AChain, uint64_t ALink, const asio::error_code& AError);
  void OnPollDeadline(size_t AChain, uint64_t ALink, uint64_t ASent, const asio::error_code& AError);
  // The chain's file could not be counted or written: said once per failure,
  // then the chain is polled again after the retry pause.
  void ChainFailed(size_t AChain, const std::string& ACause) EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  // The chain's outstanding poll is given up: its entry leaves the base's
  // table, and an answer to it is dropped.
  void GiveUpPoll(size_t AChain) EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  void ApplyOnTaskPool(size_t AChain, TBytes APayload) EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  // The result of an answer to a poll sent on link generation ALink; runs on
  // the strand (checked), reached from a step or posted by one.
  void AfterAnswer(size_t AChain, uint64_t ALink, TChainAnswer AResult, uint64_t ANextIndex,
                   const std::string& AError);
  void SchedulePing() EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  void OnPingTimer(uint64_t ALink, const asio::error_code& AError);

  // Takes the role from this connection and lets the client hand it over.
  void LoseRole() EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  // Offers the role to another usable link; true when one took it, and this
  // link then keeps alive with pings.
  bool PassRole() EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  void CancelTimers() EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  // After a lost link; AWasAccepted: the archiver had accepted it.
  void Reconnect(bool AWasAccepted) EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  void TryReconnect() EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  void OnReconnectResult(bool AOk);
  void AfterFailedAttempt() EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  void OnBackoffTimer(const asio::error_code& AError);
  // Stopping: a link that waits only for poll answers ends now (an archiver
  // that never answers must not hold the stop); otherwise looks again soon.
  void EndIfOnlyPollsLeft() EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);
  void ReportEnd() EXCLUSIVE_LOCKS_REQUIRED(FClientStrand);

  const std::shared_ptr<TClientShared> FShared;
  const std::string FAddress;
  const uint16_t FPort;

  std::atomic<bool> FServerIsAvailable{false};
  std::atomic<bool> FEnded{false};

  // The base's strand, as the capability that guards what follows.
  TStrandRole FClientStrand;
  TState FState GUARDED_BY(FClientStrand) = TState::Idle;
  bool FPollsStarted GUARDED_BY(FClientStrand) = false;
  // The epoch of the synchronisation role this connection holds, or 0.
  uint64_t FRoleEpoch GUARDED_BY(FClientStrand) = 0;
  uint32_t FFailedAttempts GUARDED_BY(FClientStrand) = 0;
  std::chrono::steady_clock::time_point FAcceptedAt GUARDED_BY(FClientStrand);
  // The console's last word on this archiver was "Connected to": a run of
  // links that do not hold says nothing more until one holds.
  bool FConsoleSaysConnected GUARDED_BY(FClientStrand) = false;
  // Poll entries of the current link in the base's table (a poll given up
  // leaves it).
  size_t FPollsInTable GUARDED_BY(FClientStrand) = 0;
  std::array<TChainState, 4> FChains GUARDED_BY(FClientStrand) = {};
  asio::steady_timer FPingTimer GUARDED_BY(FClientStrand);
  asio::steady_timer FBackoffTimer GUARDED_BY(FClientStrand);
  std::array<asio::steady_timer, 4> FPollTimers GUARDED_BY(FClientStrand);
  std::array<asio::steady_timer, 4> FPollDeadlines GUARDED_BY(FClientStrand);
  asio::steady_timer FStopTimer GUARDED_BY(FClientStrand);
};

}  // namespace kelto
