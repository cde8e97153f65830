// The HTTP API server (THTTPServer) on all IPv4 interfaces: one request per
// connection, each connection served whole by a thread of its own, every GET,
// HEAD and POST request dispatched through the fixed route table with a
// request and an answer log line (secrets masked), and every failure answered
// as a JSON error by one ordered failure map. At most 512 connections are
// served at once. The pieces, each in a file of its own under src/Web:
//
//   Listener          one listening run: cpp-httplib set up for the API
//   HttplibServer     cpp-httplib's server with our connection handling
//   ConnectionThreads a thread per connection, capped
//   OpenConnections   the connections Stop and the cap can close
//   RequestStream     bounded reading of a request
//   RequestFraming    strict Content-Length and header lines
//   Dispatcher        the route table and the dispatcher
//   FailureMap        failures to status, error code and message
//   LogMasking        secrets out of the log lines
//
// Start, Stop and destruction run on one thread (the main thread in the
// node). Stop closes the listener and every connection still waiting for or
// reading its request, and returns without waiting for requests in flight (a
// token transfer may wait on the node client); the destructor waits for them,
// or hands the waiting to a thread of its own when it runs on one of the
// server's connection threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelto {

class TDispatcher;
class THttpListener;

class THTTPServer {
 public:
  static constexpr size_t kMaxConnections = 512;

  // AMaxConnections: the connections served at once.
  explicit THTTPServer(size_t AMaxConnections = kMaxConnections);
  ~THTTPServer();
  THTTPServer(const THTTPServer&) = delete;
  THTTPServer& operator=(const THTTPServer&) = delete;

  // Listens on all IPv4 interfaces; raises ESocketError when the port cannot be bound.
  // Port 0 takes a free port (see Port). Must not be called while listening.
  void Start(uint16_t APort);
  // Stops listening; logs "HTTP server stoped" on every call.
  void Stop();
  // The port bound by the last successful Start; 0 before.
  uint16_t Port() const { return FPort; }

 private:
  const size_t FMaxConnections;
  std::shared_ptr<const TDispatcher> FDispatcher;
  std::unique_ptr<THttpListener> FListener;  // the last listener started, stopped or not
  bool FListening = false;
  uint16_t FPort = 0;
};

}  // namespace kelto
