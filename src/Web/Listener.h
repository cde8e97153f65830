// One listening run of the HTTP API on all IPv4 interfaces: cpp-httplib's
// server (THttplibServer) set up as the API needs it, its accepting thread,
// and the handlers that take requests to the dispatcher. Every GET, HEAD and
// POST request is dispatched; other methods get a plain 200 page and are not
// logged. Request framing is strict (RequestFraming.h), bodies are capped at
// 1 MiB (413), bodies with a transfer coding are refused (411) and compressed
// bodies too (415).
//
// Start, StopListening and Join are called by the owning THTTPServer on one
// thread; the listener keeps the dispatcher alive for its connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "Web/Dispatcher.h"
#include "Web/HttplibServer.h"

namespace kelto {

class THttpListener {
 public:
  THttpListener(std::shared_ptr<const TDispatcher> ADispatcher, size_t AMaxConnections);
  ~THttpListener();
  THttpListener(const THttpListener&) = delete;
  THttpListener& operator=(const THttpListener&) = delete;

  // Binds 0.0.0.0:APort (0: a free port) and starts accepting; returns the
  // bound port. Raises ESocketError when the port cannot be bound.
  uint16_t Start(uint16_t APort);
  // Closes the listener and every connection not yet handling its request.
  void StopListening();
  // Waits for the accepting thread, which waits for every connection.
  void Join();
  bool IsOwnConnectionThread() const { return FServer.IsOwnConnectionThread(); }

 private:
  std::shared_ptr<const TDispatcher> FDispatcher;  // kept alive for the handlers
  THttplibServer FServer;
  std::thread FThread;
  std::atomic<bool> FEnded{false};
};

}  // namespace kelto
