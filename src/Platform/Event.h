// TEvent: a manual-reset event that starts unset. SetEvent releases every
// waiter and keeps the event set until ResetEvent; WaitFor tells a signal from a
// time-out. Any thread may call any operation. The event's lock is a leaf:
// held only around its flag, never while calling out or while WaitFor waits.
#pragma once

#include <chrono>
#include <cstdint>

#include "Platform/Sync.h"

namespace kelto {

class TEvent {
 public:
  TEvent() = default;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent() {
    {
      MutexLock guard(FLock);
      FSignalled = true;
    }
    FChanged.NotifyAll();
  }

  void ResetEvent() {
    MutexLock guard(FLock);
    FSignalled = false;
  }

  // True when the event is set within the given milliseconds.
  bool WaitFor(uint32_t ATimeoutMs) {
    MutexLock guard(FLock);
    return FChanged.WaitFor(guard, std::chrono::milliseconds(ATimeoutMs),
                            [&]() EXCLUSIVE_LOCKS_REQUIRED(FLock) { return FSignalled; });
  }

 private:
  Mutex FLock;
  CondVar FChanged;
  bool FSignalled GUARDED_BY(FLock) = false;
};

}  // namespace kelto
