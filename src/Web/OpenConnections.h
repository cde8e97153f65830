// The connections of one HTTP listener that are open, so that they can be
// closed from outside their threads: Stop closes every one still waiting for
// or reading its request, and a listener at its connection cap closes the
// oldest such one to make room. A connection whose request has reached the
// dispatcher is left to finish: a token transfer may wait on the node client,
// which stops after the HTTP server.
//
// Closing means shutting the socket down, which wakes the connection's thread;
// that thread alone closes the descriptor, after Remove, so nothing here ever
// touches a descriptor the system has handed out again. Every operation may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "Platform/Sync.h"

namespace kelto {

class TOpenConnections {
 public:
  using TTicket = uint64_t;

  TTicket Add(int ASocket);
  // Before the socket is closed.
  void Remove(TTicket ATicket);
  // Marks the request as dispatched; false when the connection was closed
  // already, and its request must then be dropped.
  bool BeginDispatch(TTicket ATicket);
  // Closes every connection not yet dispatched.
  void CloseWaiting();
  // Closes the oldest connection not yet dispatched; false when there is none.
  bool CloseOldestWaiting();
  // Connections whose request is being handled.
  size_t Dispatched();

 private:
  struct TEntry {
    int Socket;
    bool Dispatched = false;
    bool Closed = false;
  };

  Mutex FLock;
  std::map<TTicket, TEntry> FOpen GUARDED_BY(FLock);  // in the order accepted
  size_t FDispatched GUARDED_BY(FLock) = 0;
  TTicket FNext GUARDED_BY(FLock) = 0;
};

}  // namespace kelto
