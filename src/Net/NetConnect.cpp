#include "Net/NetConnect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <asio/post.hpp>

#include "Net/NetRuntime.h"

namespace kelto {

// ---------------------------------------------------------------------------
// Name lookups

TNameResolver::TNameResolver(TLookup ALookup) : FLookup(std::move(ALookup)) {}

TNameResolver::TAddress TNameResolver::SystemLookup(const std::string& AHost) {
  if (AHost.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (::getaddrinfo(AHost.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  TAddress address;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    break;
  }
  ::freeaddrinfo(list);
  return address;
}

void TNameResolver::Lookup(const std::string& AHost, TDone ADone) {
  {
    MutexLock lock(FLock);
    auto [it, first] = FUnderWay.try_emplace(AHost);
    it->second.push_back(std::move(ADone));
    if (!first) return;
  }
  try {
    // Detached: nothing may ever wait for the system's resolver.
    std::thread([self = shared_from_this(), AHost] {
      TAddress address;
      try {
        address = self->FLookup(AHost);
      } catch (...) {
      }
      self->Complete(AHost, address);
    }).detach();
  } catch (...) {
    Complete(AHost, std::nullopt);
  }
}

void TNameResolver::Complete(const std::string& AHost, const TAddress& AAddress) {
  std::vector<TDone> waiting;
  {
    MutexLock lock(FLock);
    auto it = FUnderWay.find(AHost);
    if (it == FUnderWay.end()) return;
    waiting.swap(it->second);
    FUnderWay.erase(it);
  }
  for (auto& done : waiting) {
    try {
      done(AAddress);
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------------------
// Connect attempts

std::atomic<void (*)()> TConnectAttempt::AfterLookupPosted{nullptr};

// The lookup's thread may hold it long after the runtime has gone, while the
// strand's end touches its io_context: the lookup's thread must have let go of
// the strand before the attempt stops waiting for it. Deliver posts and lets
// go under the lock, and the attempt stops waiting only through Drop, which
// takes the lock: the result it runs on can reach the attempt only after the
// lookup's thread is done with the strand, so the runtime, which outlives the
// attempt's handlers, outlives that thread's hold too.
struct TConnectAttempt::TLookupReply {
  TLookupReply(const TStrand& AStrand, std::weak_ptr<TConnectAttempt> AAttempt)
      : Attempt(std::move(AAttempt)), Strand(AStrand) {}

  // On the lookup's thread.
  void Deliver(const TNameResolver::TAddress& AAddress) {
    MutexLock lock(Lock);
    if (!Strand) return;
    asio::post(*Strand, [attempt = Attempt, AAddress] {
      if (auto self = attempt.lock()) {
        self->FRole.AssertOnStrand();
        self->OnLookedUp(AAddress);
      }
    });
    if (const auto pause = AfterLookupPosted.load()) pause();
    Strand.reset();
  }
  // On the attempt's strand, or as the attempt is freed. Waits for a Deliver
  // under way: once this has returned, the lookup's thread holds no strand.
  void Drop() {
    MutexLock lock(Lock);
    Strand.reset();
  }

  const std::weak_ptr<TConnectAttempt> Attempt;
  Mutex Lock;
  // Set while the attempt waits for the result.
  std::optional<TStrand> Strand GUARDED_BY(Lock);
};

TConnectAttempt::TConnectAttempt(const TStrand& AStrand, std::shared_ptr<TNameResolver> AResolver,
                                 std::string AHost, uint16_t APort, TDone ADone)
    : FStrand(AStrand),
      FResolver(std::move(AResolver)),
      FHost(std::move(AHost)),
      FPort(APort),
      FSocket(FStrand),
      FTimer(FStrand),
      FDone(std::move(ADone)) {}

// Freed without having finished (its io_context went away): a lookup's late
// result must find nobody.
TConnectAttempt::~TConnectAttempt() {
  if (FLookup) FLookup->Drop();
}

void TConnectAttempt::StopWaitingForLookup() {
  if (!FLookup) return;
  FLookup->Drop();
  FLookup.reset();
}

void TConnectAttempt::Start(std::chrono::milliseconds ATimeout) {
  FRole.AssertOnStrand();
  FTimer.expires_after(ATimeout);
  FTimer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    self->FRole.AssertOnStrand();
    if (ec || self->FFinished) return;
    self->Cancel();
  });
  asio::error_code ec;
  const auto address = asio::ip::make_address_v4(FHost, ec);
  if (!ec)
    TryConnect(asio::ip::tcp::endpoint(address, FPort), true);
  else
    Resolve();
}

void TConnectAttempt::Cancel() {
  FRole.AssertOnStrand();
  // The owner may drop its hold on the attempt when it learns the end.
  const auto self = shared_from_this();
  FGivenUp = true;
  asio::error_code ignored;
  FSocket.close(ignored);
  // A lookup cannot be interrupted: the attempt does not wait for it.
  if (FLookup) Finish(false);
}

void TConnectAttempt::TryConnect(const asio::ip::tcp::endpoint& AEndpoint, bool AThenResolve) {
  if (FFinished) return;
  if (FGivenUp) return Finish(false);
  asio::error_code ec;
  if (FSocket.is_open()) FSocket.close(ec);
  FSocket.open(asio::ip::tcp::v4(), ec);
  if (ec) return AThenResolve ? Resolve() : Finish(false);
  SetCloseOnExec(FSocket.native_handle());
  FSocket.async_connect(AEndpoint, [self = shared_from_this(), AThenResolve](const asio::error_code& e) {
    self->FRole.AssertOnStrand();
    if (self->FFinished) return;
    if (!e) return self->Finish(true);
    if (AThenResolve && !self->FGivenUp) return self->Resolve();
    self->Finish(false);
  });
}

void TConnectAttempt::Resolve() {
  if (FFinished) return;
  if (FGivenUp) return Finish(false);
  FLookup = std::make_shared<TLookupReply>(FStrand, weak_from_this());
  FResolver->Lookup(FHost, [reply = FLookup](const TNameResolver::TAddress& AAddress) { reply->Deliver(AAddress); });
}

void TConnectAttempt::OnLookedUp(const TNameResolver::TAddress& AAddress) {
  if (FFinished) return;
  StopWaitingForLookup();
  if (!AAddress) return Finish(false);
  TryConnect(asio::ip::tcp::endpoint(*AAddress, FPort), false);
}

void TConnectAttempt::Finish(bool AOk) {
  if (FFinished) return;
  FFinished = true;
  FTimer.cancel();
  StopWaitingForLookup();
  if (!AOk) {
    asio::error_code ec;
    FSocket.close(ec);
  }
  auto done = std::move(FDone);
  FDone = nullptr;
  if (!done) return;
  try {
    done(*this, AOk, FSocket);
  } catch (...) {
  }
}

}  // namespace kelto
