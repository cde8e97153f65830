// The task queue that cpp-httplib's accept loop hands each accepted connection
// to: every connection is served whole by a thread that serves nothing else
// meanwhile (a thread left idle by an earlier connection when there is one,
// else a new one), so no connection waits behind another; a token transfer
// may hold its thread for minutes. Idle threads end after a few seconds.
//
// At most AMaxConnections connections are served at once. For a connection
// that arrives at the cap, or for which no thread can be made, the queue asks
// AMakeRoom; the server's answer closes the oldest connection still waiting
// for its request, so that a flood of slow clients cannot keep out a client
// that sends its request at once. At the cap, the new connection is then
// served on a new thread (a closed connection's thread ends within moments;
// at most 64 may be on their way out); without a thread, it waits for the
// closed connection's thread. A connection that cannot be served so is
// refused: its task runs at once on the accepting thread with IsRefusing()
// true, and must then only close its socket, without waiting on the client.
// The accepting thread never serves a connection.
//
// enqueue is called by cpp-httplib's accepting thread only; shutdown waits for
// every connection to end and every thread to leave, and must not be called
// from one of these threads.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "Platform/Sync.h"

namespace kelto {

class TConnectionThreads : public httplib::TaskQueue {
 public:
  // Starts its argument on a new, detached thread; raises when no thread can be made.
  using TThreadStarter = std::function<void(std::function<void()>)>;

  // What the server did when asked to make room for a new connection.
  enum class TRoom {
    Closed,   // closed a connection waiting for its request; its thread comes free
    NotFull,  // closed none, but not every connection is handling a request
    Full,     // every connection is handling a request
  };

  // AStartThread: std::thread by default.
  TConnectionThreads(size_t AMaxConnections, std::function<TRoom()> AMakeRoom, TThreadStarter AStartThread = nullptr);

  void enqueue(std::function<void()> AServe) override;
  void shutdown() override;

  // True on the accepting thread while it runs the task of a refused connection.
  static bool IsRefusing();

  // Identifies one queue's threads; IsOwnThread(id) is true on them only.
  using TId = const void*;
  TId Id() const { return FState.get(); }
  static bool IsOwnThread(TId AId);

 private:
  // Shared with the threads, which may still leave after the queue is gone.
  struct TState {
    Mutex Lock;
    CondVar WorkReady;  // idle threads wait here
    CondVar AllDone;    // shutdown waits here
    std::deque<std::function<void()>> Pending GUARDED_BY(Lock);
    size_t Running GUARDED_BY(Lock) = 0;  // connections handed over and not yet ended
    size_t Threads GUARDED_BY(Lock) = 0;  // threads alive
    size_t Waiting GUARDED_BY(Lock) = 0;  // threads waiting for a connection
    bool Closing GUARDED_BY(Lock) = false;
  };

  static void Work(std::shared_ptr<TState> AState);
  static void Refuse(const std::function<void()>& ATask);

  const size_t FMaxConnections;
  const std::function<TRoom()> FMakeRoom;
  const TThreadStarter FStartThread;
  std::shared_ptr<TState> FState;
};

}  // namespace kelto
