// The HTTP API server on all IPv4 interfaces: one request per connection, each
// connection served whole by a thread of its own (a new one, or one left idle
// by an earlier connection), every GET, HEAD and POST request dispatched
// through the fixed route table ("/version", "/keys/new", "/keys/recover",
// "/tokens/transfer") with a request and an answer log line, and every failure
// answered as a JSON error by one ordered failure map. Other methods get a
// plain 200 page and are not logged. Request bodies are capped at 1 MiB (413),
// bodies with a transfer coding are refused (411) and compressed bodies too
// (415); the request line and headers are capped at 64 KiB, and the whole
// request must arrive within 30 s. The values of "private_key" and
// "seed_phrase" show as "***" in the log lines.
//
// Start, Stop and destruction run on the main thread. Stop closes the listener
// and every connection still waiting for or reading its request, and returns
// without waiting for requests in flight (a token transfer may wait on the
// node client); the destructor waits for them, or hands the waiting to a
// thread of its own when it runs on one of the server's connection threads.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace kelto {

class THTTPServer {
 public:
  THTTPServer();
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
  struct TRoutes;
  class TListener;

  std::shared_ptr<const TRoutes> FRoutes;
  std::unique_ptr<TListener> FListener;  // the last listener started, stopped or not
  bool FListening = false;
  uint16_t FPort = 0;
};

// One row of the failure map: the HTTP status, the error code and the message
// of the JSON error body.
struct TFailureAnswer {
  int32_t Status;
  uint8_t Code;
  std::string Message;
};

// The failure map, first matching row wins; an exception of no known class
// (not even std::exception) takes the last row with an empty message.
TFailureAnswer MapFailure(std::exception_ptr AError);

}  // namespace kelto
