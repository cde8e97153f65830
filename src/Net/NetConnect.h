// TConnectAttempt: one attempt to open a TCP link to a host and port. The
// host is first read as numeric IPv4 text; when that fails, or the numeric
// connect fails, it is looked up as a name (IPv4, the first address) and that
// address is tried. The whole attempt, lookup included, has one time limit.
//
// Made on a strand and run only there: Start, Cancel and every completion run
// on it, and ADone runs there exactly once, with the connected socket on
// success. The attempt holds itself while it runs; its owner keeps it only to
// cancel it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "Net/NetStrand.h"

namespace kelto {

class TConnectAttempt : public std::enable_shared_from_this<TConnectAttempt> {
 public:
  // AOk false: ASocket is closed and means nothing.
  using TDone = std::function<void(const TConnectAttempt& AAttempt, bool AOk, asio::ip::tcp::socket& ASocket)>;

  TConnectAttempt(const TStrand& AStrand, std::string AHost, uint16_t APort, TDone ADone);
  TConnectAttempt(const TConnectAttempt&) = delete;
  TConnectAttempt& operator=(const TConnectAttempt&) = delete;

  // Begins; the attempt fails once ATimeout has passed.
  void Start(std::chrono::milliseconds ATimeout);
  // Gives up: the step under way ends at once and the attempt fails (unless
  // it has already finished).
  void Cancel();

 private:
  void TryConnect(const asio::ip::tcp::endpoint& AEndpoint, bool AThenResolve) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void Resolve() EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void Finish(bool AOk) EXCLUSIVE_LOCKS_REQUIRED(FRole);

  const TStrand FStrand;
  const TStrandRole FRole{FStrand};
  const std::string FHost;
  const uint16_t FPort;
  asio::ip::tcp::socket FSocket GUARDED_BY(FRole);
  asio::ip::tcp::resolver FResolver GUARDED_BY(FRole);
  asio::steady_timer FTimer GUARDED_BY(FRole);
  TDone FDone GUARDED_BY(FRole);
  bool FFinished GUARDED_BY(FRole) = false;
  // Timed out or cancelled: the next step fails the attempt.
  bool FGivenUp GUARDED_BY(FRole) = false;
};

}  // namespace kelto
