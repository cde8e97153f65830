// TNodeServer: listens for the node's own peers. Every peer that connects is
// challenged to prove its key (TServerConnection); a peer that passes is
// listed, one whose key is already listed is turned away, any other is
// dropped. Stop stops accepting, sends every listed peer the stop notice and
// waits (up to the stop wait) until their links have ended.
//
// Start, Stop and the destructor run on the caller's thread (the core's main
// thread) and may block there; they must not be called on a runtime thread.
// The runtime must outlive the server. Accepting never waits for a challenge.
// Strangers cannot take the server's slots, nor one address all of them
// (TServerSlots has the rules): a peer has the admission time from its
// connect to pass its challenge; at most MaxChallenging peers are in their
// challenge at once, and of one remote address at most the runtime's
// ChallengingPerAddress that have left the probe unanswered for its
// ProbeAnswer. The server lists no more peers than the descriptor limit
// leaves room for beside the runtime's DescriptorReserve; peers in their
// challenge may use half the reserve besides. With the listed slots full, a
// peer that passes takes the slot of the longest idle link of the address
// that holds the most, when its own holds fewer (the log says so at most
// once a minute). An accept error other than the server's own close is
// logged and accepting resumes after a pause.
//
// Lock order: the server's own lock, then a listed connection's key lock
// (GetValidators); the balance cache's lock and the key routines' lock are
// never taken under either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Blockchain/BlockchainAddress.h"
#include "Net/NetConnection.h"
#include "Net/NetServerConnection.h"

namespace kelto {

enum TServerStatus : uint8_t { ssStarted = 0, ssShuttingDown = 1, ssStoped = 2 };

class TNodeServer {
 public:
  static constexpr size_t MaxChallenging = 256;
  // A stake of at least this makes a listed peer a validator.
  static constexpr uint64_t ValidatorStake = 10000000;

  // AHandler answers the requests of listed peers.
  TNodeServer(TNetRuntime& ARuntime, TConnection::THandler AHandler);
  // Stops, then ends whatever is still connected.
  ~TNodeServer();
  TNodeServer(const TNodeServer&) = delete;
  TNodeServer& operator=(const TNodeServer&) = delete;

  // Listens on numeric IPv4 text and a port (0: the system chooses; see
  // BoundPort). Only when stopped; raises ESocketError when it cannot listen.
  void Start(const std::string& AAddress, uint16_t APort);
  // Only when started.
  void Stop();

  // Listed peers other than AExcludePubKey with a stake of at least
  // ValidatorStake: none when fewer than 3, else 3 of them at random.
  std::vector<std::shared_ptr<TServerConnection>> GetValidators(const TPublicKeyBlock& AExcludePubKey);

  TServerStatus Status() const;
  uint16_t BoundPort() const;
  size_t ClientCount() const;
  size_t ChallengingCount() const;
  // Accept errors survived since the start (diagnostics).
  size_t AcceptErrors() const;

 private:
  struct TCore;
  std::shared_ptr<TCore> FCore;
};

}  // namespace kelto
