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
// A connection thread that comes free accepts a connection still waiting in
// the listen queue itself (TConnectionThreads), rather than leaving it to the
// accepting thread, which would wake another thread for it. For that the
// listening socket does not block, and cpp-httplib's accept loop waits for it
// with a poll (its idle interval) before each accept; a connection taken
// meanwhile by a connection thread leaves it an empty accept, after which it
// waits again.
//
// The route handlers run on the connection's thread, inside cpp-httplib's
// process_request; the static functions below tell them about that thread's
// connection and must be called from there only.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <functional>

#include "Platform/Sync.h"
#include "Web/ConnectionThreads.h"
#include "Web/OpenConnections.h"

namespace kelto {

class THttplibServer : public httplib::Server {
 public:
  explicit THttplibServer(size_t AMaxConnections);
  ~THttplibServer() override;

  // After bind_to_port or bind_to_any_port, before listen_after_bind: listen
  // with the system's backlog, and let the connection threads accept too
  // (should the socket refuse to stop blocking, they leave it to the
  // accepting thread).
  void PrepareListening();
  // Stops listening, as stop() does, and the connection threads' accepting.
  // Any thread.
  void StopAccepting();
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
  // On a connection thread: accepts a connection waiting in the listen queue,
  // if there is one, and answers the task that serves it.
  std::function<void()> TakeWaiting();

  TOpenConnections FConnections;
  // The connection threads accept on a descriptor of their own for the
  // listening socket, so that cpp-httplib closing its own can never leave
  // them accepting on a number the system has handed out again. -1 before
  // PrepareListening and once stopped. A thread that finds the lock taken
  // leaves the waiting connection to the accepting thread.
  Mutex FAcceptLock;
  int FAcceptSocket GUARDED_BY(FAcceptLock) = -1;
  std::atomic<TConnectionThreads::TId> FThreadsId{nullptr};
};

}  // namespace kelto
