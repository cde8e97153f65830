// TClientConnection: the node client's link to one archiver. After the
// archiver accepts the link (one byte 38) it either keeps the link alive with
// pings or, holding the synchronisation role, polls the four chains and
// appends what they answer. A lost link is rebuilt with growing waits until
// the connection is stopped; the connection reports its end to the node
// client exactly once, and never touches the client afterwards.
//
// Made only by TNodeClient (std::make_shared). Every hook runs on the
// connection's strand; the state below marked "strand" is touched nowhere else.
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

namespace kelto {

class TNodeClient;

// What the node client shares with its connections; it outlives both, so a
// connection still finishing work after the client has gone finds the client
// detached instead of freed.
struct TClientShared {
  Mutex Lock;
  TNodeClient* Owner GUARDED_BY(Lock) = nullptr;
  TSyncRole Role;
  // A refused poll answer to the next poll of its chain, in milliseconds.
  std::atomic<int64_t> RefusedPollDelayMs{5000};
};

// Reconnection after a lost link: the first attempt at once; after the n-th
// failed attempt in a row (n from 1) the link waits ReconnectWaitMs(n), and
// from the tenth failure on it says so on the console each time.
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

  // Gives this connection the synchronisation role of epoch ARoleEpoch (from
  // the shared role); a stale epoch is ignored. A connection whose link is
  // down hands the role back at once.
  void SetSyncFlag(uint64_t ARoleEpoch);

  // A link a transfer may use: connected, accepted, available, not stopping.
  bool IsUsable() const;
  bool IsServerAvailable() const { return FServerIsAvailable.load(); }
  // True once the end has been reported (or is being reported) to the client.
  bool HasEnded() const { return FEnded.load(); }
  bool IsForSync() const { return FIsForSync.load(); }

  bool SendRequest(uint8_t ACode, const TBytes& ABytes, bool ALog = false) override;
  // Empty at once when stopping or after the archiver's stop notice.
  TBytes DoRequest(uint8_t ACode, const TBytes& ABytes) override;
  // Also ends a wait between reconnection attempts, and an attempt under way.
  void Stop() override;
  // Ends everything now (the owner is going away).
  void Terminate();

 protected:
  TCodeAction OnCodeByte(uint8_t ACode) override;
  void ProcessCommand(const TResponseData& AResponse) override;
  void DoDisconnect() override;
  void OnLinkEstablished() override;

 private:
  enum class TState : uint8_t { Idle, Linked, Connecting, Waiting, Ended };
  struct TChainState {
    bool Outstanding = false;
    uint64_t AskedFrom = 0;
  };

  std::shared_ptr<TClientConnection> SelfClient() {
    return std::static_pointer_cast<TClientConnection>(shared_from_this());
  }
  void Message(const std::string& AText);

  void BeginSyncChains();
  // Polls the chain from its file's record count, or from ACount when the
  // caller has just appended and so knows it.
  void SendPoll(size_t AChain, std::optional<uint64_t> ACount = std::nullopt);
  void SchedulePoll(size_t AChain, std::chrono::milliseconds ADelay);
  void ApplyOnTaskPool(size_t AChain, const TBytes& APayload);
  void AfterAnswer(size_t AChain, uint64_t ALink, TChainAnswer AResult, uint64_t ANextIndex,
                   const std::string& AError);
  void SchedulePing();

  // Takes the role from this connection and lets the client hand it over.
  void LoseRole();
  void CancelTimers();
  void Reconnect();
  void TryReconnect();
  void OnReconnectResult(bool AOk);
  void ReportEnd();

  const std::shared_ptr<TClientShared> FShared;
  const std::string FAddress;
  const uint16_t FPort;

  std::atomic<bool> FServerIsAvailable{false};
  std::atomic<bool> FIsForSync{false};
  std::atomic<bool> FEnded{false};

  // Strand.
  TState FState = TState::Idle;
  uint64_t FLink = 0;             // generation of the link the state below belongs to
  bool FAccepted = false;         // the first 38 of this link has been handled
  bool FPollsStarted = false;
  uint64_t FRoleEpoch = 0;
  uint32_t FFailedAttempts = 0;
  std::array<TChainState, 4> FChains{};
  asio::steady_timer FPingTimer;
  asio::steady_timer FBackoffTimer;
  std::array<asio::steady_timer, 4> FPollTimers;
};

}  // namespace kelto
