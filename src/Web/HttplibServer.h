// cpp-httplib's server as the node runs it. Each accepted connection is handed
// to a thread of its own (TConnectionThreads, at most AMaxConnections served
// at once), read through TRequestStream (bounded head, bounded time), and kept
// in the open connections while it is served, so that Stop and the connection
// cap can close it. A connection that sends nothing within 5 s, or arrives as
// the server stops, is closed unserved; a refused one gets a bare 503 if its
// socket takes it at once, and is closed. The listen backlog is the system's
// maximum rather than cpp-httplib's 5, so bursts of clients are queued by the
// kernel instead of retrying after a second.
//
// The route handlers run on the connection's thread, inside cpp-httplib's
// process_request; the static functions below tell them about that thread's
// connection and must be called from there only.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>

#include "Web/ConnectionThreads.h"
#include "Web/OpenConnections.h"

namespace kelto {

class THttplibServer : public httplib::Server {
 public:
  explicit THttplibServer(size_t AMaxConnections);

  // After bind_to_port or bind_to_any_port: listen with the system's backlog.
  void UseFullBacklog();
  // Closes every connection still waiting for or reading its request.
  void CloseWaitingConnections() { FConnections.CloseWaiting(); }
  // True on the threads that serve this server's connections.
  bool IsOwnConnectionThread() const { return TConnectionThreads::IsOwnThread(FThreadsId.load()); }

  // Marks the request of this thread's connection as dispatched; false when
  // Stop has closed the connection already (nobody waits for an answer).
  static bool BeginDispatch();
  // 0 when the head of this thread's request is well framed, else the status
  // that refuses it (RequestFraming.h); a refused request's connection takes
  // in what the client still sends before it closes, so that the client
  // reads the answer rather than a reset.
  static int CheckFraming(size_t AMaxBody);

 private:
  bool process_and_close_socket(socket_t ASocket) override;

  TOpenConnections FConnections;
  std::atomic<TConnectionThreads::TId> FThreadsId{nullptr};
};

}  // namespace kelto
