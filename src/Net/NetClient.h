// TNodeClient: the side of the peer network that connects out. Start opens
// one link to every entry of the node pool, in sorted order, and gives one of
// them the chain-synchronisation role (its polls start once its archiver
// accepts it); the links then keep themselves alive and reconnect on their
// own, and so does an archiver that could not be reached at start. The core sends its blocking requests (a transfer) through
// DoRequestToArchiever, on one usable link drawn at random.
//
// Start and Stop run on the main thread; DoRequestToArchiever on any thread
// but the network's own (it blocks). The runtime must outlive the client.
// The destructor stops the client and ends whatever link is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Net/NetChainSync.h"
#include "Net/NetClientConnection.h"
#include "Net/NetRuntime.h"
#include "Platform/Event.h"
#include "Platform/Sync.h"
#include "Platform/Text.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

// One "host:port" entry of the node pool.
struct TNodeEntry {
  std::string Host;
  uint16_t Port = 0;
};

// Splits at ":" (parts after the second are ignored). Raises ERangeError for
// fewer than two parts or a port outside 0..65535, and EConvertError
// "'<port text>' is not a valid integer value" for a port that is not integer
// text.
TNodeEntry ParseNodeEntry(const std::string& AEntry);

class TNodeClient {
 public:
  explicit TNodeClient(TNetRuntime& ARuntime);
  ~TNodeClient();
  TNodeClient(const TNodeClient&) = delete;
  TNodeClient& operator=(const TNodeClient&) = delete;

  // Connects to every entry of Nodes. The first entry that is not
  // "host:port" raises and ends Start there; an archiver that cannot be
  // reached now is reported ("<entry> is not responding") and tried again
  // with the waits of a lost link.
  void Start();
  // Stops every link (waking the requests that wait on them) and waits up to
  // the runtime's stop wait for them to end. A repeated call does nothing.
  void Stop();
  // A blocking request on one usable link drawn at random, waiting up to
  // AWait ("URKError -1" then) or, without AWait, the request time-out; empty
  // when there is no usable link. Raises ESocketError when the link is lost
  // before the answer.
  TBytes DoRequestToArchiever(uint8_t ACommandCode, const TBytes& ARequest, std::chrono::milliseconds AWait);
  TBytes DoRequestToArchiever(uint8_t ACommandCode, const TBytes& ARequest);

  // A refused poll answer to the next poll of its chain (tests shorten it).
  void SetRefusedPollDelay(std::chrono::milliseconds ADelay);
  // The links in the list now (tests).
  std::vector<std::shared_ptr<TClientConnection>> Connections();

 private:
  friend class TClientConnection;

  void EstablishConnection(const std::string& AAddress);
  void ChooseConnectionForChainsSync();
  // A connection's end: it leaves the list.
  void OnDisconnectedFromServer(TClientConnection* ASender);
  // The role's holder lost it: another usable link takes it, if any;
  // otherwise the first link accepted later does.
  void HandOverSyncRole(TClientConnection* AFormer);
  // The holder AFormer gives the role up only for another usable link: true
  // when one took it, false (AFormer keeps it) when there is none.
  bool PassSyncRole(TClientConnection* AFormer);
  // A link of the list other than AExcept that IsUsable, drawn at random so
  // the work spreads over the archivers; null when there is none.
  std::shared_ptr<TClientConnection> PickUsable(const TClientConnection* AExcept = nullptr)
      EXCLUSIVE_LOCKS_REQUIRED(FLock);

  TNetRuntime& FRuntime;
  const std::shared_ptr<TClientShared> FShared;
  // A connection's end and the hand-over of the role come here holding the
  // shared lock; the role's lock is taken inside this one.
  Mutex FLock ACQUIRED_AFTER(TClientShared::Lock) ACQUIRED_BEFORE(TSyncRole::FLock);
  std::vector<std::shared_ptr<TClientConnection>> FServers GUARDED_BY(FLock);
  TEvent FClientStoped;
};

}  // namespace kelto
