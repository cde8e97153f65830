#include "Net/NetServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "Blockchain/BlockChainDataCache.h"
#include "Crypto/Crypto.h"
#include "Net/NetServerSlots.h"
#include "Net/NetStrand.h"
#include "Platform/Exceptions.h"
#include "Platform/Random.h"
#include "Platform/Sync.h"

namespace kelto {

namespace {
// After an accept error (out of descriptors, of memory): wait, then accept again.
constexpr std::chrono::milliseconds kAcceptRetry{500};
// The log says that the peer slots are full at most once in this.
constexpr std::chrono::minutes kSlotsFullNotice{1};

// The peers the descriptor limit leaves room for beside AReserve.
size_t PeerRoom(size_t AReserve) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<size_t>::max();
  const auto soft = static_cast<size_t>(limit.rlim_cur);
  return soft > AReserve ? soft - AReserve : 0;
}
}  // namespace

// The server's state, shared with the accept handlers and (weakly) with the
// connections' callbacks, so that neither can outlive what it touches.
struct TNodeServer::TCore : std::enable_shared_from_this<TCore> {
  TCore(TNetRuntime& ARuntime, TConnection::THandler AHandler)
      : Runtime(ARuntime),
        Handler(std::move(AHandler)),
        Strand(asio::make_strand(ARuntime.Io())),
        Acceptor(Strand),
        RetryTimer(Strand),
        ProbeTimer(Strand),
        Slots(MaxChallenging, ARuntime.Timeouts().ChallengingPerAddress, ARuntime.Timeouts().ProbeAnswer) {}

  TNetRuntime& Runtime;
  const TConnection::THandler Handler;
  const TStrand Strand;
  const TStrandRole StrandRole{Strand};
  asio::ip::tcp::acceptor Acceptor GUARDED_BY(StrandRole);
  asio::steady_timer RetryTimer GUARDED_BY(StrandRole);
  // Falls due when the next unanswered probe does (TrimOverdue).
  asio::steady_timer ProbeTimer GUARDED_BY(StrandRole);
  bool ProbeTimerArmed GUARDED_BY(StrandRole) = false;
  bool Accepting GUARDED_BY(StrandRole) = false;

  // Taken before a listed connection's key lock (GetValidators); neither the
  // balance cache's lock nor the key routines' lock is taken under it.
  mutable Mutex Lock ACQUIRED_BEFORE(LCS);
  TServerStatus Status GUARDED_BY(Lock) = ssStoped;
  uint16_t Port GUARDED_BY(Lock) = 0;
  // The listed peers and those in their challenge.
  TServerSlots Slots GUARDED_BY(Lock);
  std::optional<TServerSlots::TClock::time_point> SlotsFullSaid GUARDED_BY(Lock);
  bool Stopped GUARDED_BY(Lock) = false;
  size_t AcceptErrors GUARDED_BY(Lock) = 0;
  CondVar StoppedChanged;

  void AcceptNext() EXCLUSIVE_LOCKS_REQUIRED(StrandRole);
  void OnAccepted(const asio::error_code& AError, asio::ip::tcp::socket ASocket) EXCLUSIVE_LOCKS_REQUIRED(StrandRole);
  void OnListenerClosed() EXCLUSIVE_LOCKS_REQUIRED(StrandRole);
  void ArmProbeTimer(TServerSlots::TClock::time_point AAt) EXCLUSIVE_LOCKS_REQUIRED(StrandRole);
  void TrimOverdue() EXCLUSIVE_LOCKS_REQUIRED(StrandRole);
  // Closes, outside the lock, the peers that gave way.
  static void CloseAll(const std::vector<std::shared_ptr<TServerConnection>>& AConns) {
    for (const auto& c : AConns) c->Abort();
  }
  // Opens the listening socket; the error text, empty on success.
  std::string Listen(const asio::ip::tcp::endpoint& AEndpoint) EXCLUSIVE_LOCKS_REQUIRED(StrandRole);
  TServerConnection::TCheckVerdict OnConnectionChecked(TServerConnection& AConn);
  void OnClientDisconnected(TServerConnection& AConn);
  void SetStopped() {
    {
      MutexLock lock(Lock);
      Stopped = true;
    }
    StoppedChanged.NotifyAll();
  }
};

void TNodeServer::TCore::AcceptNext() {
  Accepting = true;
  Acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    self->StrandRole.AssertOnStrand();
    self->Accepting = false;
    self->OnAccepted(ec, std::move(socket));
  });
}

void TNodeServer::TCore::OnAccepted(const asio::error_code& AError, asio::ip::tcp::socket ASocket) {
  if (AError == asio::error::operation_aborted || !Acceptor.is_open()) return OnListenerClosed();
  if (AError) {
    // Not our own close: a shortage (descriptors, memory) that may pass. The
    // server must not stop for the rest of the run because of it.
    {
      MutexLock lock(Lock);
      ++AcceptErrors;
    }
    NetLog::Error("Accepting a peer failed: " + AError.message());
    RetryTimer.expires_after(kAcceptRetry);
    RetryTimer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      self->StrandRole.AssertOnStrand();
      if (!ec && self->Acceptor.is_open()) self->AcceptNext();
    });
    return;
  }
  // The next peer is accepted while this one is challenged.
  AcceptNext();
  asio::error_code ec;
  const auto remote = ASocket.remote_endpoint(ec);
  if (ec) return;  // gone already; the socket closes with it
  const std::string address = remote.address().to_string();
  const auto now = TServerSlots::TClock::now();
  std::shared_ptr<TServerConnection> conn;
  std::shared_ptr<TServerConnection> evicted;
  {
    MutexLock lock(Lock);
    if (Status != ssStarted) {
      ASocket.close(ec);
      return;
    }
    std::weak_ptr<TCore> weak = shared_from_this();
    TServerConnection::TOwner owner;
    owner.OnConnectionChecked = [weak](TServerConnection& c) {
      auto core = weak.lock();
      return core ? core->OnConnectionChecked(c) : TServerConnection::TCheckVerdict::Discard;
    };
    owner.OnDisconnected = [weak](TServerConnection& c) {
      if (auto core = weak.lock()) core->OnClientDisconnected(c);
    };
    conn = std::make_shared<TServerConnection>(Runtime, std::move(owner), Handler);
    if (!Slots.Admit(conn, address, now, evicted)) {
      ASocket.close(ec);
      return;
    }
  }
  if (evicted) evicted->Abort();
  conn->Attach(std::move(ASocket));
  ArmProbeTimer(now + Runtime.Timeouts().ProbeAnswer);
}

void TNodeServer::TCore::ArmProbeTimer(TServerSlots::TClock::time_point AAt) {
  // Peers come in time order, so a timer already armed falls due first.
  if (ProbeTimerArmed) return;
  ProbeTimerArmed = true;
  ProbeTimer.expires_at(AAt);
  ProbeTimer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    self->StrandRole.AssertOnStrand();
    self->ProbeTimerArmed = false;
    if (!ec && self->Acceptor.is_open()) self->TrimOverdue();
  });
}

void TNodeServer::TCore::TrimOverdue() {
  std::vector<std::shared_ptr<TServerConnection>> gone;
  auto next = TServerSlots::TClock::time_point::max();
  {
    MutexLock lock(Lock);
    if (Status != ssStarted) return;
    gone = Slots.TrimOverdue(TServerSlots::TClock::now(), next);
  }
  CloseAll(gone);
  if (next != TServerSlots::TClock::time_point::max()) ArmProbeTimer(next);
}

void TNodeServer::TCore::OnListenerClosed() {
  std::vector<std::shared_ptr<TServerConnection>> clients, challenging;
  {
    MutexLock lock(Lock);
    if (Status != ssStarted) return;
    Status = ssShuttingDown;
    for (const auto& p : Slots.Listed()) clients.push_back(p.Conn);
    for (const auto& p : Slots.Challenging()) challenging.push_back(p.Conn);
  }
  // Peers still in their challenge are closed; listed ones get the notice.
  CloseAll(challenging);
  if (clients.empty()) return SetStopped();
  for (auto& c : clients) c->Stop();
}

TServerConnection::TCheckVerdict TNodeServer::TCore::OnConnectionChecked(TServerConnection& AConn) {
  TServerSlots::TListing listing;
  bool say = false;
  {
    MutexLock lock(Lock);
    if (Status != ssStarted) return TServerConnection::TCheckVerdict::Discard;
    listing = Slots.List(AConn);
    const auto now = TServerSlots::TClock::now();
    if (!listing.Notice.empty() && (!SlotsFullSaid || now - *SlotsFullSaid >= kSlotsFullNotice)) {
      SlotsFullSaid = now;
      say = true;
    }
  }
  if (listing.GaveWay) listing.GaveWay->Abort();
  if (say) NetLog::Error(listing.Notice);
  return listing.Verdict;
}

void TNodeServer::TCore::OnClientDisconnected(TServerConnection& AConn) {
  {
    MutexLock lock(Lock);
    Slots.Remove(AConn);
    if (Status == ssShuttingDown && Slots.Listed().empty()) Stopped = true;
  }
  // Also wakes the destructor's wait for the last connections.
  StoppedChanged.NotifyAll();
}

// ---------------------------------------------------------------------------

TNodeServer::TNodeServer(TNetRuntime& ARuntime, TConnection::THandler AHandler)
    : FCore(std::make_shared<TCore>(ARuntime, std::move(AHandler))) {}

TNodeServer::~TNodeServer() {
  try {
    Stop();
  } catch (...) {
  }
  std::vector<std::shared_ptr<TServerConnection>> rest;
  {
    MutexLock lock(FCore->Lock);
    for (const auto& p : FCore->Slots.Listed()) rest.push_back(p.Conn);
    for (const auto& p : FCore->Slots.Challenging()) rest.push_back(p.Conn);
  }
  // Whatever is left ends now; each reports its end, and is waited for (a
  // while), so nothing of it is left to run after the runtime stops.
  TCore::CloseAll(rest);
  rest.clear();
  {
    MutexLock lock(FCore->Lock);
    FCore->StoppedChanged.WaitFor(lock, FCore->Runtime.Timeouts().StopWait,
                                  [&]() EXCLUSIVE_LOCKS_REQUIRED(FCore->Lock) {
                                    return FCore->Slots.Listed().empty() && FCore->Slots.Challenging().empty();
                                  });
    FCore->Slots.Clear();
  }
  // The acceptor is closed on its strand; the state lives on with the
  // handlers still holding it.
  asio::dispatch(FCore->Strand, [core = FCore] {
    core->StrandRole.AssertOnStrand();
    asio::error_code ec;
    core->Acceptor.close(ec);
    core->RetryTimer.cancel();
    core->ProbeTimer.cancel();
  });
}

std::string TNodeServer::TCore::Listen(const asio::ip::tcp::endpoint& AEndpoint) {
  asio::error_code e;
  Acceptor.close(e);
  Acceptor.open(AEndpoint.protocol(), e);
  if (!e) SetCloseOnExec(Acceptor.native_handle());
  if (!e) Acceptor.set_option(asio::socket_base::reuse_address(true), e);
  if (!e) Acceptor.bind(AEndpoint, e);
  if (!e) Acceptor.listen(128, e);
  if (e) {
    asio::error_code ignored;
    Acceptor.close(ignored);
    return e.message();
  }
  const uint16_t port = Acceptor.local_endpoint(e).port();
  {
    MutexLock lock(Lock);
    Port = port;
    const size_t reserve = Runtime.Timeouts().DescriptorReserve;
    Slots.SetRoom(PeerRoom(reserve), PeerRoom(reserve - reserve / 2));
    Stopped = false;
    Status = ssStarted;
  }
  AcceptNext();
  return std::string();
}

void TNodeServer::Start(const std::string& AAddress, uint16_t APort) {
  {
    MutexLock lock(FCore->Lock);
    if (FCore->Status != ssStoped) return;
  }
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(AAddress, ec);
  if (ec) throw ESocketError("Cannot listen on " + AAddress + ":" + std::to_string(APort) + ": not an IPv4 address");
  const std::optional<std::string> error = RunOnStrandAndWait<std::string>(
      FCore->Strand, [core = FCore, endpoint = asio::ip::tcp::endpoint(address, APort)](
                         std::function<void(std::string)> AReply) {
        core->StrandRole.AssertOnStrand();
        AReply(core->Listen(endpoint));
      });
  if (!error->empty()) throw ESocketError("Cannot listen on " + AAddress + ":" + std::to_string(APort) + ": " + *error);
}

void TNodeServer::Stop() {
  KELTO_ASSERT(!TNetRuntime::InNetThread());
  {
    MutexLock lock(FCore->Lock);
    if (FCore->Status != ssStarted) return;
  }
  asio::dispatch(FCore->Strand, [core = FCore] {
    core->StrandRole.AssertOnStrand();
    const bool accepting = core->Accepting;
    asio::error_code ec;
    core->Acceptor.close(ec);
    core->RetryTimer.cancel();
    core->ProbeTimer.cancel();
    // A pending accept ends as aborted and reports the close; with none
    // pending (waiting out an accept error) it is reported here.
    if (!accepting) core->OnListenerClosed();
  });
  bool stopped;
  {
    MutexLock lock(FCore->Lock);
    stopped = FCore->StoppedChanged.WaitFor(lock, FCore->Runtime.Timeouts().StopWait,
                                            [&]() EXCLUSIVE_LOCKS_REQUIRED(FCore->Lock) { return FCore->Stopped; });
  }
  if (!stopped) NetLog::Error("Server shutdown timeout");
  MutexLock lock(FCore->Lock);
  FCore->Status = ssStoped;
}

std::vector<std::shared_ptr<TServerConnection>> TNodeServer::GetValidators(const TPublicKeyBlock& AExcludePubKey) {
  std::vector<std::shared_ptr<TServerConnection>> result;
  {
    MutexLock lock(FCore->Lock);
    for (const auto& p : FCore->Slots.Listed())
      if (p.Conn->PubKey() != AExcludePubKey) result.push_back(p.Conn);
  }
  // The stakes are read without the server's lock: a cache read waits for
  // the chain's appends under way, and accepting peers must not wait on them.
  std::erase_if(result, [](const std::shared_ptr<TServerConnection>& c) {
    return DataCache->GetStakeBalance(TPubKeyToAddress::Address(c->PubKey())) < ValidatorStake;
  });
  if (result.size() < 3) return {};
  while (result.size() > 3) result.erase(result.begin() + RandomBelow(static_cast<uint32_t>(result.size())));
  return result;
}

TServerStatus TNodeServer::Status() const {
  MutexLock lock(FCore->Lock);
  return FCore->Status;
}

uint16_t TNodeServer::BoundPort() const {
  MutexLock lock(FCore->Lock);
  return FCore->Port;
}

size_t TNodeServer::ClientCount() const {
  MutexLock lock(FCore->Lock);
  return FCore->Slots.Listed().size();
}

size_t TNodeServer::AcceptErrors() const {
  MutexLock lock(FCore->Lock);
  return FCore->AcceptErrors;
}

size_t TNodeServer::ChallengingCount() const {
  MutexLock lock(FCore->Lock);
  return FCore->Slots.Challenging().size();
}

}  // namespace kelto
