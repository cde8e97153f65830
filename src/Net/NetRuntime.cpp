#include "Net/NetRuntime.h"

#include <fcntl.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "Platform/Sync.h"

namespace kelto {

namespace {
thread_local bool tlsNetThread = false;
}

struct TNetRuntime::TState {
  using TWork = asio::executor_work_guard<asio::io_context::executor_type>;
  // One io_context per io thread: a context run by one thread hands its
  // completions to that same thread, where a shared one wakes a second
  // thread for nearly every event.
  std::vector<std::unique_ptr<asio::io_context>> Ios;
  std::vector<TWork> Work;
  std::atomic<unsigned> NextIo{0};

  TState() {
    for (int i = 0; i < IoThreads; ++i) {
      Ios.push_back(std::make_unique<asio::io_context>(1));
      Work.push_back(asio::make_work_guard(*Ios.back()));
    }
  }

  Mutex Lock;
  CondVar Changed;
  std::deque<std::function<void()>> Tasks GUARDED_BY(Lock);
  bool Stopping GUARDED_BY(Lock) = false;
  int Running GUARDED_BY(Lock) = 0;  // io and task threads not yet ended
  // The serial queue of key tasks, and whether a task draining it is queued
  // or running.
  std::deque<std::function<void()>> KeyTasks GUARDED_BY(Lock);
  bool KeyDrainer GUARDED_BY(Lock) = false;

  void DrainKeyTasks() {
    for (;;) {
      std::function<void()> task;
      {
        MutexLock lock(Lock);
        if (Stopping || KeyTasks.empty()) {
          KeyDrainer = false;
          return;
        }
        task = std::move(KeyTasks.front());
        KeyTasks.pop_front();
      }
      try {
        task();
      } catch (...) {
      }
    }
  }

  void TaskLoop() {
    for (;;) {
      std::function<void()> task;
      {
        MutexLock lock(Lock);
        Changed.Wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(Lock) { return Stopping || !Tasks.empty(); });
        if (Stopping) return;
        task = std::move(Tasks.front());
        Tasks.pop_front();
      }
      try {
        task();
      } catch (...) {
      }
    }
  }

  void IoLoop(int AIndex) {
    for (;;) {
      try {
        Ios[AIndex]->run();
        return;
      } catch (...) {
        // A handler let something escape; the others must go on.
      }
    }
  }

  void ThreadEnded() {
    {
      MutexLock lock(Lock);
      --Running;
    }
    Changed.NotifyAll();
  }
};

TNetRuntime::TNetRuntime(const TNetTimeouts& ATimeouts) : FTimeouts(ATimeouts), FState(std::make_shared<TState>()) {
  auto start = [this](std::function<void(TState&)> loop) {
    {
      MutexLock lock(FState->Lock);
      ++FState->Running;
    }
    // The thread keeps the state alive: a thread that outlives a bounded
    // Join must not find it freed.
    FThreads.emplace_back([state = FState, loop = std::move(loop)] {
      tlsNetThread = true;
      loop(*state);
      state->ThreadEnded();
    });
  };
  for (int i = 0; i < IoThreads; ++i) start([i](TState& s) { s.IoLoop(i); });
  for (int i = 0; i < TaskThreads; ++i) start([](TState& s) { s.TaskLoop(); });
}

TNetRuntime::~TNetRuntime() { Join(); }

asio::io_context& TNetRuntime::Io() { return *FState->Ios[0]; }

asio::io_context& TNetRuntime::NextIo() {
  return *FState->Ios[FState->NextIo.fetch_add(1, std::memory_order_relaxed) % FState->Ios.size()];
}

void TNetRuntime::PostTask(std::function<void()> AFn) {
  {
    MutexLock lock(FState->Lock);
    if (FState->Stopping) return;
    FState->Tasks.push_back(std::move(AFn));
  }
  FState->Changed.NotifyOne();
}

void TNetRuntime::PostKeyTask(std::function<void()> AFn) {
  TState* const state = FState.get();
  {
    MutexLock lock(state->Lock);
    if (state->Stopping) return;
    state->KeyTasks.push_back(std::move(AFn));
    if (state->KeyDrainer) return;  // the running drainer takes it next
    state->KeyDrainer = true;
    // Only ever run by a task thread, which keeps the state alive.
    state->Tasks.push_back([state] { state->DrainKeyTasks(); });
  }
  state->Changed.NotifyOne();
}

bool TNetRuntime::InNetThread() { return tlsNetThread; }

bool TNetRuntime::Join(std::chrono::milliseconds ABound) {
  if (FJoined) return FJoinResult;
  FJoined = true;
  std::deque<std::function<void()>> dropped;
  std::deque<std::function<void()>> droppedKeyTasks;
  {
    MutexLock lock(FState->Lock);
    FState->Stopping = true;
    dropped.swap(FState->Tasks);
    droppedKeyTasks.swap(FState->KeyTasks);
  }
  FState->Changed.NotifyAll();
  FState->Work.clear();
  for (auto& io : FState->Ios) io->stop();
  // Dropped tasks may hold the last reference to a connection: free them
  // outside the lock.
  dropped.clear();
  droppedKeyTasks.clear();
  {
    MutexLock lock(FState->Lock);
    FJoinResult = FState->Changed.WaitFor(lock, ABound, [&]() EXCLUSIVE_LOCKS_REQUIRED(FState->Lock) {
      return FState->Running == 0;
    });
  }
  for (auto& t : FThreads) {
    if (FJoinResult)
      t.join();  // each has left its loop: this returns at once
    else
      t.detach();
  }
  FThreads.clear();
  return FJoinResult;
}

void SetCloseOnExec(int AFd) noexcept {
  const int flags = ::fcntl(AFd, F_GETFD);
  if (flags >= 0) ::fcntl(AFd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace kelto
