// The task queue that cpp-httplib's accept loop hands each accepted connection
// to: every connection is served whole by a thread that serves nothing else
// meanwhile (a thread left idle by an earlier connection when there is one,
// else a new one), so no connection waits behind another; a token transfer
// may hold its thread for minutes. Idle threads end after a few seconds.
//
// A thread that comes free first takes a connection still waiting to be
// accepted, when ATakeWaiting offers one, so that a busy server serves its
// connections without waking a thread for each (never when that would take
// the last place below the cap, whose arrivals the accepting thread weighs).
// Otherwise a connection goes straight to one idle thread, the one idle for
// the shortest time, and wakes that thread alone: no other thread wakes to
// find nothing to do, and the threads idle longest are the ones that end.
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
#include <vector>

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

  // Accepts a connection already waiting, without waiting for one, and
  // answers the task that serves it; nothing when none is waiting.
  using TTakeWaiting = std::function<std::function<void()>()>;

  // AStartThread: std::thread by default. ATakeWaiting is called by the
  // queue's threads, never after shutdown has returned.
  TConnectionThreads(size_t AMaxConnections, std::function<TRoom()> AMakeRoom, TThreadStarter AStartThread = nullptr,
                     TTakeWaiting ATakeWaiting = nullptr);

  void enqueue(std::function<void()> AServe) override;
  void shutdown() override;

  // True on the accepting thread while it runs the task of a refused connection.
  static bool IsRefusing();

  // Identifies one queue's threads; IsOwnThread(id) is true on them only.
  using TId = const void*;
  TId Id() const { return FState.get(); }
  static bool IsOwnThread(TId AId);

 private:
  // Where an idle thread waits for its next connection; enqueue hands the
  // connection over here and wakes that thread only.
  struct TIdleThread {
    Mutex Lock;
    CondVar Ready;
    std::function<void()> Task GUARDED_BY(Lock);
    bool Closing GUARDED_BY(Lock) = false;
  };

  // Shared with the threads, which may still leave after the queue is gone.
  struct TState {
    TState(size_t AMaxConnections, TTakeWaiting ATakeWaiting)
        : MaxConnections(AMaxConnections), TakeWaiting(std::move(ATakeWaiting)) {}
    const size_t MaxConnections;
    const TTakeWaiting TakeWaiting;
    Mutex Lock;  // never held together with an idle thread's
    CondVar AllDone;  // shutdown waits here
    // Connections for threads being started, taken by whichever thread
    // comes free first.
    std::deque<std::function<void()>> Pending GUARDED_BY(Lock);
    // The idle threads, the one idle for the shortest time last.
    std::vector<std::shared_ptr<TIdleThread>> Idle GUARDED_BY(Lock);
    size_t Running GUARDED_BY(Lock) = 0;  // connections handed over and not yet ended
    size_t Threads GUARDED_BY(Lock) = 0;  // threads alive
    bool Closing GUARDED_BY(Lock) = false;
  };

  // A thread's life; AIdle is its place to wait while idle.
  static void Work(std::shared_ptr<TState> AState, std::shared_ptr<TIdleThread> AIdle);
  // An idle thread's wait for its next connection: the connection, or
  // nothing when the thread ends (idle too long, or closing), which it has
  // then told AState.
  static std::function<void()> WaitForTask(TState& AState, const std::shared_ptr<TIdleThread>& AIdle);
  // AState.TakeWaiting, which must not end the thread by raising.
  static std::function<void()> TakeWaiting(TState& AState);
  static void Refuse(const std::function<void()>& ATask);

  const size_t FMaxConnections;
  const std::function<TRoom()> FMakeRoom;
  const TThreadStarter FStartThread;
  std::shared_ptr<TState> FState;
};

}  // namespace kelto
