// The node's lock and the condition variable that works with it; any thread
// may use them. The lock is plain, not re-entrant: a thread that takes it
// again while holding it blocks for ever. Every lock shared between threads is
// one of these, and every field it protects is marked GUARDED_BY it, so
// clang's -Wthread-safety refuses an access made without the lock.
//
//   Mutex FLock;
//   int FCount GUARDED_BY(FLock) = 0;
//   ...
//   MutexLock lock(FLock);
//   FChanged.Wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(FLock) { return FCount > 0; });
//
// Predicates run with the lock held; mark them as above so the analysis knows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Platform/ThreadSafety.h"

namespace kelto {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex FMutex;
};

// Holds a Mutex for its scope; CondVar waits release and retake it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& AMutex) ACQUIRE(AMutex) : FLock(AMutex.FMutex) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> FLock;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { FCond.notify_one(); }
  void NotifyAll() noexcept { FCond.notify_all(); }

  template <typename Pred>
  void Wait(MutexLock& ALock, Pred APred) {
    FCond.wait(ALock.FLock, APred);
  }

  // True when the predicate holds; false when the time ran out first.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(MutexLock& ALock, std::chrono::duration<Rep, Period> ATimeout, Pred APred) {
    return FCond.wait_for(ALock.FLock, ATimeout, APred);
  }

 private:
  std::condition_variable FCond;
};

}  // namespace kelto
