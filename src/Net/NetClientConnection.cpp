#include "Net/NetClientConnection.h"

#include <algorithm>

#include "Core/AppIntf.h"
#include "Core/AppLogs.h"
#include "Net/NetClient.h"
#include "Net/NetCommandHandler.h"

namespace kelto {

namespace {

// Poll answers up to this size are applied on the connection's strand; a
// hundred transactions, the usual answer, are 33 600 bytes.
constexpr size_t kStrandAnswerBytes = 64 * 1024;

// Runs AFn with the node client while it is still there.
template <typename F>
void WithOwner(TClientShared& AShared, F&& AFn) {
  MutexLock lock(AShared.Lock);
  if (AShared.Owner) AFn(*AShared.Owner);
}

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
                  asio::steady_timer(Strand())} {}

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

TBytes TClientConnection::DoRequest(uint8_t ACode, const TBytes& ABytes) {
  if (IsShuttingDown() || !FServerIsAvailable.load()) return TBytes();
  return TConnection::DoRequest(ACode, ABytes);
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
  // A link starts without the role: a link that lost it handed it over when
  // it went down.
  FRoleEpoch = 0;
  FFailedAttempts = 0;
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
      // Nobody synchronises (the holder's link went down and no other link
      // was accepted then): the first link accepted takes the role.
      if (!HoldsSyncRole()) FRoleEpoch = FShared->Role.Grant(this);
      if (HoldsSyncRole())
        BeginSyncChains();
      else
        SendOneByte(Ping);
      Message("Connected to " + GetFullAddress());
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
  FConnectionChecked.store(false);
  FChains = {};
  CancelTimers();
  LoseRole();
  if (FState == TState::Ended) return;
  if (IsShuttingDown()) return ReportEnd();
  Reconnect();
}

void TClientConnection::CancelTimers() {
  FPingTimer.cancel();
  for (auto& t : FPollTimers) t.cancel();
}

void TClientConnection::Reconnect() {
  Message("Reconnecting to " + GetFullAddress() + "...");
  FFailedAttempts = 0;
  TryReconnect();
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
    }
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
  WithOwner(*FShared, [this](TNodeClient& AOwner) { AOwner.OnDisconnectedFromServer(this); });
}

// ---------------------------------------------------------------------------
// Chain synchronisation

void TClientConnection::TakeSyncRole(uint64_t ARoleEpoch) {
  PostToStrand([this, ARoleEpoch] {
    FClientStrand.AssertOnStrand();
    if (FShared->Role.EpochOf(this) != ARoleEpoch || ARoleEpoch == 0) return;
    // Given while this link went down: someone else must poll.
    if (FState != TState::Linked || IsShuttingDown()) return LoseRole();
    FRoleEpoch = ARoleEpoch;
    // Not accepted yet: the archiver's 38 starts the polls.
    if (IsConnectionChecked() && !FPollsStarted) BeginSyncChains();
  });
}

void TClientConnection::LoseRole() {
  FRoleEpoch = 0;
  if (!FShared->Role.Revoke(this)) return;
  WithOwner(*FShared, [this](TNodeClient& AOwner) { AOwner.HandOverSyncRole(this); });
}

void TClientConnection::BeginSyncChains() {
  FPollsStarted = true;
  // Each chain on its own: a damaged local file stops its own chain only.
  for (size_t i = 0; i < FChains.size(); ++i) SendPoll(i);
}

void TClientConnection::SendPoll(size_t AChain, std::optional<uint64_t> ACount) {
  TChainState& chain = FChains[AChain];
  if (chain.Outstanding || FState != TState::Linked || IsShuttingDown() || !FServerIsAvailable.load() ||
      !HoldsSyncRole())
    return;
  const TChainInfo& info = SyncChains()[AChain];
  // The holder's view without the role's lock, which an answer being applied
  // may hold: a poll sent on a stale view finds its answer checked under the
  // lock (epoch, and the file still ending where the poll asked from).
  if (!FShared->Role.HoldsNow(this, FRoleEpoch)) return;
  TBytes payload;
  uint64_t count = 0;
  if (ACount) {
    count = *ACount;
    payload = CountBytes(count);
  } else {
    try {
      payload = GetBlocksCountBytes(info, &count);
    } catch (const std::exception& e) {
      NetLog::Error("Synchronisation of " + *info.File + " stopped: " + e.what());
      return;
    }
  }
  if (SendRequest(info.Code, payload, false)) {
    chain.Outstanding = true;
    chain.AskedFrom = count;
  }
}

void TClientConnection::SchedulePoll(size_t AChain, std::chrono::milliseconds ADelay) {
  if (ADelay.count() <= 0) return SendPoll(AChain);
  auto& timer = FPollTimers[AChain];
  timer.expires_after(ADelay);
  timer.async_wait([self = SelfClient(), link = LinkGeneration(), AChain](const asio::error_code& ec) {
    self->OnPollTimer(AChain, link, ec);
  });
}

void TClientConnection::OnPollTimer(size_t AChain, uint64_t ALink, const asio::error_code& AError) {
  FClientStrand.AssertOnStrand();
  if (AError || LinkGeneration() != ALink) return;
  SendPoll(AChain);
}

void TClientConnection::ProcessCommand(const TResponseData& AResponse) { TakeCommandAnswer(AResponse); }

void TClientConnection::TakeCommandAnswer(TResponseData AResponse) {
  FClientStrand.AssertOnStrand();
  const int index = SyncChainIndex(AResponse.RequestData.Code);
  if (index < 0) return;
  const size_t chainIndex = static_cast<size_t>(index);
  TChainState& chain = FChains[chainIndex];
  if (!chain.Outstanding) return;
  chain.Outstanding = false;
  // Nothing new: nothing to write, so no need of a step of the role.
  if (AResponse.Data.empty()) {
    if (FShared->Role.HoldsNow(this, FRoleEpoch)) SchedulePoll(chainIndex, Timeouts().PollDelay);
    return;
  }
  if (AResponse.Data.size() > kStrandAnswerBytes) return ApplyOnTaskPool(chainIndex, std::move(AResponse.Data));
  // An answer of usual size is applied right here: writing it costs less
  // than waking another thread for it, and the next poll leaves from here
  // too, before the cache is fed. While another step is under way (a large
  // answer, or the step of a former holder) the strand does not wait: the
  // task pool does.
  const uint64_t link = LinkGeneration();
  const uint64_t from = chain.AskedFrom;
  std::string error;
  const auto run = FShared->Role.TryRunIfCurrent(this, FRoleEpoch, [&] {
    ApplyChainAnswer(SyncChains()[chainIndex], from, AResponse.Data, error,
                     [&](TChainAnswer AResult, uint64_t ANextIndex, const std::string& AError) {
                       AfterAnswer(chainIndex, link, AResult, ANextIndex, AError);
                     });
  });
  if (run == TSyncRole::TStep::Busy) ApplyOnTaskPool(chainIndex, std::move(AResponse.Data));
}

void TClientConnection::ApplyOnTaskPool(size_t AChain, TBytes APayload) {
  auto payload = std::make_shared<TBytes>(std::move(APayload));
  // The answer of a link that loses the role meanwhile finds its epoch stale.
  // The next poll leaves (from the strand) as soon as the file is written;
  // the cache is fed meanwhile, still within the step, so answers reach it
  // in their order.
  Runtime().PostTask([self = SelfClient(), AChain, payload, epoch = FRoleEpoch, from = FChains[AChain].AskedFrom,
                      link = LinkGeneration()] {
    std::string error;
    self->FShared->Role.RunIfCurrent(self.get(), epoch, [&] {
      ApplyChainAnswer(SyncChains()[AChain], from, *payload, error,
                       [&](TChainAnswer AResult, uint64_t ANextIndex, const std::string& AError) {
                         self->PostToStrand([self, AChain, link, AResult, ANextIndex, AError] {
                           self->AfterAnswer(AChain, link, AResult, ANextIndex, AError);
                         });
                       });
    });
    self->GiveBackPayload(link, std::move(*payload));
  });
}

void TClientConnection::AfterAnswer(size_t AChain, uint64_t ALink, TChainAnswer AResult, uint64_t ANextIndex,
                                    const std::string& AError) {
  FClientStrand.AssertOnStrand();
  if (ALink != LinkGeneration()) return;
  const TChainInfo& info = SyncChains()[AChain];
  switch (AResult) {
    case TChainAnswer::Applied:
      // Without a pause the count just written is the one to ask from; after
      // a pause the file tells.
      if (Timeouts().PollDelay.count() <= 0) return SendPoll(AChain, ANextIndex);
      return SchedulePoll(AChain, Timeouts().PollDelay);
    case TChainAnswer::Misplaced:
      return SchedulePoll(AChain, Timeouts().PollDelay);
    case TChainAnswer::Refused:
      NetLog::Error("<" + GetRemoteAddress() + ">: answer to " + std::to_string(info.Code) + " refused (" + AError +
               "); asked again in " + std::to_string(FShared->RefusedPollDelayMs.load()) + " ms");
      return SchedulePoll(AChain, std::chrono::milliseconds(FShared->RefusedPollDelayMs.load()));
    case TChainAnswer::LocalFailure:
      NetLog::Error("Synchronisation of " + *info.File + " stopped: " + AError);
      return;
  }
}

}  // namespace kelto
