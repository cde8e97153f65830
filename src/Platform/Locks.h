// The re-entrant lock: the thread that holds it may enter it again, and must
// leave it as often as it entered. It is kept for the locks that callers hold
// across calls which take them again: the key routines' lock and the chain
// files' locks. Every other lock of the node is a plain Mutex (Sync.h).
#pragma once

#include <mutex>

#include "Platform/ThreadSafety.h"

namespace kelto {

class CAPABILITY("mutex") TCriticalSection {
 public:
  void Enter() ACQUIRE() { FMutex.lock(); }
  void Leave() RELEASE() { FMutex.unlock(); }
  bool TryEnter() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

// Holds a TCriticalSection for the lifetime of the scope.
class SCOPED_CAPABILITY TLockGuard {
 public:
  explicit TLockGuard(TCriticalSection& cs) ACQUIRE(cs) : FCS(cs) { FCS.Enter(); }
  ~TLockGuard() RELEASE() { FCS.Leave(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  TCriticalSection& FCS;
};

}  // namespace kelto
