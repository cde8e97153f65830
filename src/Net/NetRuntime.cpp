#include "Net/NetRuntime.h"

#include <fcntl.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "Net/NetConnect.h"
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
  // A serial queue of key tasks, and whether a task draining it is queued or
  // running.
  struct TKeyTasks {
    std::deque<std::function<void()>> Tasks;
    bool Drainer = false;
  };
  // Indexed by TKeyQueue.
  TKeyTasks KeyQueues[2] GUARDED_BY(Lock);

  void DrainKeyTasks(TKeyQueue AQueue) {
    for (;;) {
      std::function<void()> task;
      {
        MutexLock lock(Lock);
        TKeyTasks& queue = KeyQueues[static_cast<size_t>(AQueue)];
        if (Stopping || queue.Tasks.empty()) {
          queue.Drainer = false;
          return;
        }
        task = std::move(queue.Tasks.front());
        queue.Tasks.pop_front();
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

TNetRuntime::TNetRuntime(const TNetTimeouts& ATimeouts, std::shared_ptr<TNameResolver> AResolver)
    : FTimeouts(ATimeouts),
      FResolver(AResolver ? std::move(AResolver) : std::make_shared<TNameResolver>()),
      FState(std::make_shared<TState>()) {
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

void TNetRuntime::PostKeyTask(std::function<void()> AFn, TKeyQueue AQueue) {
  TState* const state = FState.get();
  {
    MutexLock lock(state->Lock);
    if (state->Stopping) return;
    TState::TKeyTasks& queue = state->KeyQueues[static_cast<size_t>(AQueue)];
    queue.Tasks.push_back(std::move(AFn));
    if (queue.Drainer) return;  // the running drainer takes it next
    queue.Drainer = true;
    // Only ever run by a task thread, which keeps the state alive.
    auto drain = [state, AQueue] { state->DrainKeyTasks(AQueue); };
    if (AQueue == TKeyQueue::Archivers)
      state->Tasks.push_front(std::move(drain));
    else
      state->Tasks.push_back(std::move(drain));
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
    for (auto& queue : FState->KeyQueues) {
      for (auto& task : queue.Tasks) droppedKeyTasks.push_back(std::move(task));
      queue.Tasks.clear();
    }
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
