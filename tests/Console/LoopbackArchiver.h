// An archiver of the test's own for black-box runs of the node: it listens on
// the loopback of the network of the thread that makes its socket, accepts one
// node from a thread of its own, accepts its link (38), answers each ping (38)
// with 39, and hands every other request to the test's handler, whose answer
// it sends back. It stops and joins its thread when destroyed.
//
// The handler runs on the archiver's thread: whatever it shares with the test
// must be atomic or locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"

namespace kelto::testing {

// A request as the node frames it: its code, the 8 bytes that the answer
// repeats (the request's id), and its payload.
struct TArchiverRequest {
  uint8_t Code = 0;
  std::string Id;
  std::string Payload;
};

class TLoopbackArchiver {
 public:
  // The bytes to send back for a request; empty sends nothing.
  using THandler = std::function<std::string(const TArchiverRequest&)>;

  // A socket listening on `port` of the loopback (0: one the system chooses)
  // in the network of the calling thread. Raises when it cannot listen.
  static int Listen(uint16_t port = 0);
  // An answer frame: `marker` (1 a reply, 2 records), the request's id, the
  // length of `body` and `body`.
  static std::string Frame(char marker, const std::string& id, const std::string& body);

  // Serves on `listenFd`, which it takes over.
  TLoopbackArchiver(int listenFd, THandler handler);
  // Serves on a port of the loopback the system chooses.
  explicit TLoopbackArchiver(THandler handler) : TLoopbackArchiver(Listen(), std::move(handler)) {}
  ~TLoopbackArchiver();
  TLoopbackArchiver(const TLoopbackArchiver&) = delete;
  TLoopbackArchiver& operator=(const TLoopbackArchiver&) = delete;

  uint16_t Port() const { return FPort; }

 private:
  // False on close, error or stop.
  bool ReadExact(int fd, char* buf, size_t n);
  void Serve();

  const int FListen;
  const THandler FHandler;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Settings for a node whose archivers are `nodes` ("host:port", comma
// separated) and whose HTTP server is on `httpPort` (negative: off).
std::string ArchiverSettings(const std::string& nodes, int httpPort = -1);
// The same for one archiver on the loopback.
std::string ArchiverSettings(uint16_t archiverPort, int httpPort = -1);

// Every node of these tests runs in a network of its own, with the archiver's
// and the node's sockets on its loopback: any port is free there, whatever
// else runs on the machine, and the node reaches nothing else.
#define PRIVATE_NETWORK(network) \
  TPrivateNetwork network;       \
  NEED_PRIVATE_NETWORK(network.Available())

}  // namespace kelto::testing
