#include "Net/NetClientConnection.h"

#include <algorithm>

#include "Core/AppIntf.h"
#include "Core/AppLogs.h"
#include "Net/NetClient.h"
#include "Net/NetCommandHandler.h"

namespace kelto {

namespace {

// A stopping link that still waits for something other than polls looks
// again after this.
constexpr std::chrono::milliseconds kStopRecheck{20};

}  // namespace

std::chrono::milliseconds ReconnectWait(const TNetTimeouts& ATimeouts, uint32_t AFailedAttempts) {
  const uint32_t cap = static_cast<uint32_t>(std::max(ATimeouts.BackoffExponentCap, 0));
  return ATimeouts.BackoffBase * (int64_t{1} << std::min({AFailedAttempts, cap, 62u}));
}

TClientConnection::TClientConnection(TNetRuntime& ARuntime, std::shared_ptr<TClientShared> AShared,
                                     std::string AAddress, uint16_t APort)
    : TConnection(ARuntime, &TCommandHandler::ProcessCommand, TKeyQueue::Archivers),
      FShared(std::move(AShared)),
      FAddress(std::move(AAddress)),
      FPort(APort),
      FClientStrand(Strand()),
      FPingTimer(Strand()),
      FBackoffTimer(Strand()),
      FPollTimers{asio::steady_timer(Strand()), asio::steady_timer(Strand()), asio::steady_timer(Strand()),
                  asio::steady_timer(Strand())},
      FPollDeadlines{asio::steady_timer(Strand()), asio::steady_timer(Strand()), asio::steady_timer(Strand()),
                     asio::steady_timer(Strand())},
      FStopTimer(Strand()) {}

TClientConnection::~TClientConnection() = default;

void TClientConnection::Message(const std::string& AText) {
  try {
    if (auto ui = GetUI()) ui->DoMessage(AText);
  } catch (...) {
  }
}

bool TClientConnection::IsUsable() const {
  return IsConnected() && IsConnectionChecked() && FServerIsAvailable.load() && !IsShuttingDown();
}

bool TClientConnection::SendRequest(uint8_t ACode, const TBytes& ABytes, bool ALog) {
  if (!FServerIsAvailable.load()) return false;
  return TConnection::SendRequest(ACode, ABytes, ALog);
}

TBytes TClientConnection::DoRequest(uint8_t ACode, const TBytes& ABytes, std::chrono::milliseconds ATimeout) {
  if (IsShuttingDown() || !FServerIsAvailable.load()) return TBytes();
  return TConnection::DoRequest(ACode, ABytes, ATimeout);
}

// ---------------------------------------------------------------------------
// Links

void TClientConnection::OnLinkEstablished() {
  FClientStrand.AssertOnStrand();
  FState = TState::Linked;
  // Not accepted yet: the archiver's first 38 of this link accepts it.
  FConnectionChecked.store(false);
  FPollsStarted = false;
  FChains = {};
  FPollsInTable = 0;
  // A link starts without the role: a link that lost it handed it over when
  // it went down. The failure count stays: only a link that holds clears it.
  FRoleEpoch = 0;
  FServerIsAvailable.store(true);
}

TConnection::TCodeAction TClientConnection::OnCodeByte(uint8_t ACode) {
  FClientStrand.AssertOnStrand();
  switch (ACode) {
    case StopNotice:
      FServerIsAvailable.store(false);
      return TCodeAction::OneByte;
    case Ping: {
      if (IsShuttingDown()) return TCodeAction::StopReading;
      // Only the first acceptance of a link acts: a second would start a
      // second poll of every chain, and every record would land twice.
      if (IsConnectionChecked()) return TCodeAction::OneByte;
      FConnectionChecked.store(true);
      FAcceptedAt = std::chrono::steady_clock::now();
      // Nobody synchronises (the holder's link went down and no other link
      // was accepted then): the first link accepted takes the role.
      if (!HoldsSyncRole()) FRoleEpoch = FShared->Role.Grant(this);
      // Said before anything is sent: a send that fails ends the link (and
      // says so) right there.
      if (!FConsoleSaysConnected) {
        FConsoleSaysConnected = true;
        Message("Connected to " + GetFullAddress());
      }
      if (HoldsSyncRole())
        BeginSyncChains();
      else
        SendOneByte(Ping);
      return TCodeAction::OneByte;
    }
    case Pong:
      if (!HoldsSyncRole() && !IsShuttingDown() && FServerIsAvailable.load()) SchedulePing();
      return TCodeAction::OneByte;
    case KeyInUse:
      Message("The public key is already in use in an active session on " + GetFullAddress() +
              " archiver. Please use a different key");
      // This archiver will not take this key: the connection ends for good,
      // without waiting for anything still pending on a link that reads no more.
      PostToStrand([this] {
        FClientStrand.AssertOnStrand();
        Stop();
        Disconnect(true);
      });
      return TCodeAction::StopReading;
    default:
      return TCodeAction::FullFrame;
  }
}

void TClientConnection::SchedulePing() {
  FPingTimer.expires_after(Timeouts().KeepAlive);
  FPingTimer.async_wait([self = SelfClient(), link = LinkGeneration()](const asio::error_code& ec) {
    self->OnPingTimer(link, ec);
  });
}

void TClientConnection::OnPingTimer(uint64_t ALink, const asio::error_code& AError) {
  FClientStrand.AssertOnStrand();
  if (AError || LinkGeneration() != ALink || FState != TState::Linked) return;
  if (HoldsSyncRole() || IsShuttingDown() || !FServerIsAvailable.load()) return;
  SendOneByte(Ping);
}

void TClientConnection::DoDisconnect() {
  FClientStrand.AssertOnStrand();
  const bool wasAccepted = FConnectionChecked.exchange(false);
  FChains = {};
  FPollsInTable = 0;
  CancelTimers();
  FStopTimer.cancel();
  LoseRole();
  if (FState == TState::Ended) return;
  if (IsShuttingDown()) return ReportEnd();
  Reconnect(wasAccepted);
}

void TClientConnection::CancelTimers() {
  FPingTimer.cancel();
  for (auto& t : FPollTimers) t.cancel();
  for (auto& t : FPollDeadlines) t.cancel();
}

void TClientConnection::Reconnect(bool AWasAccepted) {
  const bool held = AWasAccepted && std::chrono::steady_clock::now() - FAcceptedAt >= Timeouts().LinkHeld;
  // Said once for the loss of a link that held, or of the first link after
  // one; the links of an archiver that keeps dropping them say nothing more.
  if (AWasAccepted && FConsoleSaysConnected && (held || FFailedAttempts == 0)) {
    FConsoleSaysConnected = false;
    Message("Reconnecting to " + GetFullAddress() + "...");
  }
  if (held) {
    FFailedAttempts = 0;
    return TryReconnect();
  }
  // An archiver that takes the connection and ends it, before or soon after
  // accepting it, would otherwise be called again at once, without end.
  AfterFailedAttempt();
}

void TClientConnection::RetryLater() {
  PostToStrand([this] {
    FClientStrand.AssertOnStrand();
    if (FState != TState::Idle) return;
    if (IsShuttingDown()) return ReportEnd();
    AfterFailedAttempt();
  });
}

void TClientConnection::TryReconnect() {
  if (IsShuttingDown()) return ReportEnd();
  FState = TState::Connecting;
  ConnectAsync(FAddress, FPort, [self = SelfClient()](bool ok) { self->OnReconnectResult(ok); });
}

void TClientConnection::OnReconnectResult(bool AOk) {
  FClientStrand.AssertOnStrand();
  if (FState == TState::Ended) return;
  if (AOk) {
    // Stopped while the attempt ran: the new link ends at once, and its end
    // is the connection's end.
    if (IsShuttingDown()) Disconnect(false);
    return;
  }
  if (IsShuttingDown()) return ReportEnd();
  AfterFailedAttempt();
}

void TClientConnection::AfterFailedAttempt() {
  ++FFailedAttempts;
  if (ReconnectWarns(FFailedAttempts)) Message("Can't connect to " + GetFullAddress() + " (not responding)");
  FState = TState::Waiting;
  FBackoffTimer.expires_after(ReconnectWait(Timeouts(), FFailedAttempts));
  FBackoffTimer.async_wait([self = SelfClient()](const asio::error_code& ec) { self->OnBackoffTimer(ec); });
}

void TClientConnection::OnBackoffTimer(const asio::error_code& AError) {
  FClientStrand.AssertOnStrand();
  if (AError || FState != TState::Waiting) return;
  TryReconnect();
}

void TClientConnection::Stop() {
  TConnection::Stop();
  PostToStrand([this] {
    FClientStrand.AssertOnStrand();
    CancelTimers();
    if (FState == TState::Waiting) {
      FBackoffTimer.cancel();
      ReportEnd();
    } else if (FState == TState::Connecting) {
      // Ends the attempt at once; its failure reports the end.
      Abort();
    } else if (FState == TState::Idle) {
      // Never linked (a first connect that failed, not yet retrying).
      ReportEnd();
    } else if (FState == TState::Linked) {
      EndIfOnlyPollsLeft();
    }
  });
}

void TClientConnection::EndIfOnlyPollsLeft() {
  if (FState != TState::Linked || !IsShuttingDown() || !IsConnected()) return;
  // Their answers would only be appended: the next start asks for them again.
  if (IncomingCount() == 0 && PendingCount() <= FPollsInTable) return Disconnect(false);
  FStopTimer.expires_after(kStopRecheck);
  FStopTimer.async_wait([self = SelfClient()](const asio::error_code& ec) {
    self->FClientStrand.AssertOnStrand();
    if (!ec) self->EndIfOnlyPollsLeft();
  });
}

void TClientConnection::Terminate() {
  Stop();
  Abort();
}

void TClientConnection::ReportEnd() {
  if (FState == TState::Ended) return;
  FState = TState::Ended;
  FEnded.store(true);
  CancelTimers();
  FBackoffTimer.cancel();
  LoseRole();
  FShared->WithOwner([this](TNodeClient& AOwner) { AOwner.OnDisconnectedFromServer(this); });
}

}  // namespace kelto
