#include "Web/ConnectionThreads.h"

#include <chrono>
#include <thread>

namespace kelto {

namespace {

constexpr auto kIdleThreadTime = std::chrono::milliseconds(5000);
// Connections closed to make room still hold their threads for a moment;
// this many may be on their way out before new connections are refused.
constexpr size_t kClosingSlack = 64;

// The queue whose thread this is, if any.
thread_local TConnectionThreads::TId tlsServedBy = nullptr;
thread_local bool tlsRefusing = false;

}  // namespace

TConnectionThreads::TConnectionThreads(size_t AMaxConnections, std::function<TRoom()> AMakeRoom,
                                       TThreadStarter AStartThread)
    : FMaxConnections(AMaxConnections),
      FMakeRoom(std::move(AMakeRoom)),
      FStartThread(AStartThread ? std::move(AStartThread)
                                : [](std::function<void()> AWork) { std::thread(std::move(AWork)).detach(); }),
      FState(std::make_shared<TState>()) {}

bool TConnectionThreads::IsRefusing() { return tlsRefusing; }

bool TConnectionThreads::IsOwnThread(TId AId) { return AId != nullptr && tlsServedBy == AId; }

void TConnectionThreads::enqueue(std::function<void()> AServe) {
  // Hands the connection over; true when a waiting thread will take it, false
  // when a new thread is needed (and counted already).
  const auto handOver = [this](std::function<void()>& ATask) EXCLUSIVE_LOCKS_REQUIRED(FState->Lock) {
    FState->Pending.push_back(std::move(ATask));
    ++FState->Running;
    // Every pending connection needs a waiting thread of its own.
    if (FState->Pending.size() <= FState->Waiting) return true;
    ++FState->Threads;
    return false;
  };
  bool admitted = false, waiting = false;
  TRoom room = TRoom::Full;  // what AMakeRoom answered; Full until it is asked
  size_t running;
  {
    MutexLock lock(FState->Lock);
    running = FState->Running;
    if (running < FMaxConnections) {
      admitted = true;
      waiting = handOver(AServe);
    }
  }
  if (!admitted) {
    // Only this thread adds connections, so the count can only fall meanwhile.
    if (running < FMaxConnections + kClosingSlack && FMakeRoom) room = FMakeRoom();
    if (room == TRoom::Full) {
      Refuse(AServe);
      return;
    }
    MutexLock lock(FState->Lock);
    waiting = handOver(AServe);
  }
  if (waiting) {
    // Outside the lock, so that the thread woken does not wait for it.
    FState->WorkReady.NotifyOne();
    return;
  }
  try {
    FStartThread([state = FState] { Work(state); });
  } catch (...) {
    // No thread to be had. Served here, the connection would stop every
    // accept behind it: it waits for the thread of a connection closed to make
    // room, or is refused.
    {
      MutexLock lock(FState->Lock);
      --FState->Threads;
      if (FState->Pending.empty()) return;  // an idle thread took it after all
    }
    if (room != TRoom::Closed && FMakeRoom) room = FMakeRoom();
    if (room == TRoom::Closed) return;
    std::function<void()> task;
    {
      MutexLock lock(FState->Lock);
      if (FState->Pending.empty()) return;
      task = std::move(FState->Pending.back());
      FState->Pending.pop_back();
      --FState->Running;
    }
    Refuse(task);
  }
}

void TConnectionThreads::shutdown() {
  MutexLock lock(FState->Lock);
  FState->Closing = true;
  FState->WorkReady.NotifyAll();
  TState& state = *FState;
  state.AllDone.Wait(lock, [&state]() EXCLUSIVE_LOCKS_REQUIRED(state.Lock) {
    return state.Running == 0 && state.Threads == 0;
  });
}

void TConnectionThreads::Work(std::shared_ptr<TState> AState) {
  tlsServedBy = AState.get();
  TState& state = *AState;
  std::function<void()> task;
  bool served = false;
  for (;;) {
    if (task) {
      try {
        task();
      } catch (...) {
        // A thread must not end by an exception; cpp-httplib has closed the socket.
      }
      task = nullptr;
      served = true;
    }
    // One turn of the lock ends the connection served and waits for the next.
    MutexLock lock(state.Lock);
    if (served) {
      served = false;
      --state.Running;
      if (state.Closing) state.AllDone.NotifyAll();
    }
    ++state.Waiting;
    const bool hasWork = state.WorkReady.WaitFor(
        lock, kIdleThreadTime,
        [&state]() EXCLUSIVE_LOCKS_REQUIRED(state.Lock) { return !state.Pending.empty() || state.Closing; });
    --state.Waiting;
    if (!hasWork || state.Pending.empty()) {  // idle too long, or closing
      --state.Threads;
      state.AllDone.NotifyAll();
      return;
    }
    task = std::move(state.Pending.front());
    state.Pending.pop_front();
  }
}

void TConnectionThreads::Refuse(const std::function<void()>& ATask) {
  tlsRefusing = true;
  try {
    ATask();
  } catch (...) {
  }
  tlsRefusing = false;
}

}  // namespace kelto
