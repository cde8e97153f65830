// TNameResolver: looks host names up (IPv4, the first address) without holding
// a thread of the runtime. Each lookup runs the blocking lookup function on a
// thread of its own; a name already being looked up is not asked again, its
// callers share the lookup under way. A caller may stop waiting at any time:
// the lookup then ends whenever the system's resolver returns, and its result
// goes to nobody. So a resolver that hangs holds one thread per name, never a
// worker of the runtime, and never delays a stop.
//
// Held by std::shared_ptr (its lookup threads hold it too). Any thread may
// call Lookup; ADone runs on the lookup's thread (on the caller's when no
// thread can be had) and must only hand the result on.
//
// TConnectAttempt: one attempt to open a TCP link to a host and port. The
// host is first read as numeric IPv4 text; when that fails, or the numeric
// connect fails, it is looked up as a name and that address is tried. The
// whole attempt, lookup included, has one time limit, and ends at it.
//
// Made on a strand and run only there: Start, Cancel and every completion run
// on it, and ADone runs there exactly once, with the connected socket on
// success. The attempt holds itself while it runs; its owner keeps it only to
// cancel it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "Net/NetStrand.h"
#include "Platform/Sync.h"

namespace kelto {

class TNameResolver : public std::enable_shared_from_this<TNameResolver> {
 public:
  using TAddress = std::optional<asio::ip::address_v4>;
  // Blocking: the first IPv4 address of AHost, or nothing.
  using TLookup = std::function<TAddress(const std::string& AHost)>;
  using TDone = std::function<void(TAddress AAddress)>;

  // The system's resolver unless tests inject their own lookup.
  explicit TNameResolver(TLookup ALookup = SystemLookup);
  TNameResolver(const TNameResolver&) = delete;
  TNameResolver& operator=(const TNameResolver&) = delete;

  // getaddrinfo for TCP over IPv4; an empty name finds nothing.
  static TAddress SystemLookup(const std::string& AHost);

  void Lookup(const std::string& AHost, TDone ADone);

 private:
  void Complete(const std::string& AHost, const TAddress& AAddress);

  const TLookup FLookup;
  Mutex FLock;
  // The names being looked up, with whoever waits for each.
  std::map<std::string, std::vector<TDone>> FUnderWay GUARDED_BY(FLock);
};

class TConnectAttempt : public std::enable_shared_from_this<TConnectAttempt> {
 public:
  // AOk false: ASocket is closed and means nothing.
  using TDone = std::function<void(const TConnectAttempt& AAttempt, bool AOk, asio::ip::tcp::socket& ASocket)>;

  TConnectAttempt(const TStrand& AStrand, std::shared_ptr<TNameResolver> AResolver, std::string AHost,
                  uint16_t APort, TDone ADone);
  ~TConnectAttempt();
  TConnectAttempt(const TConnectAttempt&) = delete;
  TConnectAttempt& operator=(const TConnectAttempt&) = delete;

  // Begins; the attempt fails once ATimeout has passed.
  void Start(std::chrono::milliseconds ATimeout);
  // Gives up: the step under way ends at once and the attempt fails (unless
  // it has already finished). A lookup under way is left to itself.
  void Cancel();

  // Tests only: runs on a lookup's thread between handing the result to the
  // attempt's strand and letting go of the strand; a pause there shows that
  // the attempt never runs on before the lookup's thread is done with it.
  static std::atomic<void (*)()> AfterLookupPosted;

 private:
  // Where a lookup's result goes: the attempt's strand, while the attempt
  // still waits for it.
  struct TLookupReply;

  void TryConnect(const asio::ip::tcp::endpoint& AEndpoint, bool AThenResolve) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void Resolve() EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void OnLookedUp(const TNameResolver::TAddress& AAddress) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  // Drops the reply of a lookup under way, once its thread has let go of the
  // strand.
  void StopWaitingForLookup() EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void Finish(bool AOk) EXCLUSIVE_LOCKS_REQUIRED(FRole);

  const TStrand FStrand;
  const TStrandRole FRole{FStrand};
  const std::shared_ptr<TNameResolver> FResolver;
  const std::string FHost;
  const uint16_t FPort;
  asio::ip::tcp::socket FSocket GUARDED_BY(FRole);
  asio::steady_timer FTimer GUARDED_BY(FRole);
  TDone FDone GUARDED_BY(FRole);
  // Set while a lookup is under way.
  std::shared_ptr<TLookupReply> FLookup GUARDED_BY(FRole);
  bool FFinished GUARDED_BY(FRole) = false;
  // Timed out or cancelled: the next step fails the attempt.
  bool FGivenUp GUARDED_BY(FRole) = false;
};

}  // namespace kelto
