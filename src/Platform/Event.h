// TEvent: a manual-reset event that starts unset. SetEvent releases every
// waiter and keeps the event set until ResetEvent; WaitFor tells a signal from a
// time-out. Any thread may call any operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelto {

class TEvent {
 public:
  TEvent() = default;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FSignalled = true;
    }
    FChanged.notify_all();
  }

  void ResetEvent() {
    std::lock_guard<std::mutex> guard(FLock);
    FSignalled = false;
  }

  // True when the event is set within the given milliseconds.
  bool WaitFor(uint32_t ATimeoutMs) {
    std::unique_lock<std::mutex> guard(FLock);
    return FChanged.wait_for(guard, std::chrono::milliseconds(ATimeoutMs), [this] { return FSignalled; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FSignalled = false;  // guarded by FLock
};

}  // namespace kelto
