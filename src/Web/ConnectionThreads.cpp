#include "Web/ConnectionThreads.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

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
                                       TThreadStarter AStartThread, TTakeWaiting ATakeWaiting)
    : FMaxConnections(AMaxConnections),
      FMakeRoom(std::move(AMakeRoom)),
      FStartThread(AStartThread ? std::move(AStartThread)
                                : [](std::function<void()> AWork) { std::thread(std::move(AWork)).detach(); }),
      FState(std::make_shared<TState>(AMaxConnections, std::move(ATakeWaiting))) {}

bool TConnectionThreads::IsRefusing() { return tlsRefusing; }

bool TConnectionThreads::IsOwnThread(TId AId) { return AId != nullptr && tlsServedBy == AId; }

void TConnectionThreads::enqueue(std::function<void()> AServe) {
  // Hands the connection over: answers the idle thread that takes it, to be
  // given it and woken, or, when none is idle, null: the connection is then
  // pending for a new thread (counted already).
  const auto handOver = [this](std::function<void()>& ATask)
                            EXCLUSIVE_LOCKS_REQUIRED(FState->Lock) -> std::shared_ptr<TIdleThread> {
    ++FState->Running;
    if (!FState->Idle.empty()) {
      std::shared_ptr<TIdleThread> idle = std::move(FState->Idle.back());
      FState->Idle.pop_back();
      return idle;
    }
    FState->Pending.push_back(std::move(ATask));
    ++FState->Threads;
    return nullptr;
  };
  bool admitted = false;
  std::shared_ptr<TIdleThread> idle;
  TRoom room = TRoom::Full;  // what AMakeRoom answered; Full until it is asked
  size_t running;
  {
    MutexLock lock(FState->Lock);
    running = FState->Running;
    if (running < FMaxConnections) {
      admitted = true;
      idle = handOver(AServe);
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
    idle = handOver(AServe);
  }
  if (idle) {
    {
      MutexLock lock(idle->Lock);
      idle->Task = std::move(AServe);
    }
    // Outside the lock, so that the thread woken does not wait for it; the
    // reference held here keeps its place alive should it be quicker.
    idle->Ready.NotifyOne();
    return;
  }
  try {
    FStartThread([state = FState, place = std::make_shared<TIdleThread>()] { Work(state, place); });
  } catch (...) {
    // No thread to be had. Served here, the connection would stop every
    // accept behind it: it waits for the thread of a connection closed to make
    // room, or is refused.
    {
      MutexLock lock(FState->Lock);
      --FState->Threads;
      if (FState->Pending.empty()) return;  // a thread come free took it after all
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
  std::vector<std::shared_ptr<TIdleThread>> idle;
  {
    MutexLock lock(FState->Lock);
    FState->Closing = true;
    idle.swap(FState->Idle);
  }
  for (const auto& thread : idle) {
    {
      MutexLock lock(thread->Lock);
      thread->Closing = true;
    }
    thread->Ready.NotifyOne();
  }
  MutexLock lock(FState->Lock);
  TState& state = *FState;
  state.AllDone.Wait(lock, [&state]() EXCLUSIVE_LOCKS_REQUIRED(state.Lock) {
    return state.Running == 0 && state.Threads == 0;
  });
}

void TConnectionThreads::Work(std::shared_ptr<TState> AState, std::shared_ptr<TIdleThread> AIdle) {
  tlsServedBy = AState.get();
  TState& state = *AState;
  std::function<void()> task;
  bool served = false;  // the turn below ends a connection (or a place held for one)
  bool noneWaiting = false;  // the last look for a waiting connection found none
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
    bool take = false;
    {
      // One turn of the lock ends the connection served and takes the next
      // one pending, or a place for one waiting to be accepted, or makes the
      // thread idle.
      MutexLock lock(state.Lock);
      if (served) {
        served = false;
        --state.Running;
        if (state.Closing) state.AllDone.NotifyAll();
      }
      if (!state.Pending.empty()) {
        task = std::move(state.Pending.front());
        state.Pending.pop_front();
        continue;
      }
      if (state.TakeWaiting && !noneWaiting && !state.Closing && state.Running + 1 < state.MaxConnections) {
        ++state.Running;
        take = true;
      } else {
        noneWaiting = false;
        bool idle = false;
        if (!state.Closing) {
          try {
            state.Idle.push_back(AIdle);
            idle = true;
          } catch (...) {
            // No room in the list: the thread ends, as if idle too long.
          }
        }
        if (!idle) {
          --state.Threads;
          state.AllDone.NotifyAll();
          return;
        }
      }
    }
    if (take) {
      task = TakeWaiting(state);
      // None waiting: the next turn gives the place back, and the thread goes idle.
      if (!task) served = noneWaiting = true;
      continue;
    }
    task = WaitForTask(state, AIdle);
    if (!task) return;
  }
}

std::function<void()> TConnectionThreads::TakeWaiting(TState& AState) {
  try {
    return AState.TakeWaiting();
  } catch (...) {
    return nullptr;
  }
}

std::function<void()> TConnectionThreads::WaitForTask(TState& AState, const std::shared_ptr<TIdleThread>& AIdle) {
  TIdleThread& idle = *AIdle;
  const auto woken = [&idle]() EXCLUSIVE_LOCKS_REQUIRED(idle.Lock) { return idle.Task || idle.Closing; };
  bool picked = false;  // taken off the idle list by enqueue or shutdown
  {
    MutexLock lock(idle.Lock);
    idle.Ready.WaitFor(lock, kIdleThreadTime, woken);
    if (idle.Task) return std::exchange(idle.Task, nullptr);
    picked = idle.Closing;
  }
  if (!picked) {
    // Idle too long: the thread ends, unless enqueue has just taken it off the
    // list, or shutdown has, and is about to give it its word.
    MutexLock lock(AState.Lock);
    const auto at = std::find(AState.Idle.begin(), AState.Idle.end(), AIdle);
    if (at != AState.Idle.end()) {
      AState.Idle.erase(at);
      --AState.Threads;
      AState.AllDone.NotifyAll();
      return nullptr;
    }
  }
  {
    MutexLock lock(idle.Lock);
    idle.Ready.Wait(lock, woken);
    if (idle.Task) return std::exchange(idle.Task, nullptr);
  }
  // Closing.
  MutexLock lock(AState.Lock);
  --AState.Threads;
  AState.AllDone.NotifyAll();
  return nullptr;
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
