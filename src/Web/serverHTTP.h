// The HTTP API server: one thread per connection, one request per connection,
// every request dispatched through the route table and every failure answered
// as a JSON error. Start and Stop run on the main thread; Stop may be repeated.
#pragma once

#include <cstdint>

namespace kelto {

class THTTPServer {
 public:
  THTTPServer();
  ~THTTPServer();
  // Listens on all IPv4 interfaces; raises ESocketError when the port cannot be bound.
  void Start(uint16_t APort);
  void Stop();
};

}  // namespace kelto
