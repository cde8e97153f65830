/*
 * Backs the console and the main-thread queue with two process-wide objects made on first use and
 * never freed. Posting threads append to the deque under its lock and wake one waiter. The drain
 * swaps the whole deque out under the lock and runs the items after releasing it.
 */
#include "Platform/ConsoleOutput.h"

#include <cstdio>
#include <deque>
#include <exception>

#include "Platform/Sync.h"

namespace kelto {

namespace {

// Serialises every line written to standard output. Never destroyed: threads
// may print during exit.
Mutex& ConsoleLock() {
  static auto* m = new Mutex;
  return *m;
}

struct MainQueue {
  Mutex lock;
  CondVar ready;
  std::deque<std::function<void()>> items GUARDED_BY(lock);
};

MainQueue& TheMainQueue() {
  static auto* q = new MainQueue;
  return *q;
}

}  // namespace

void ConsoleWriteLine(const std::string& AText) {
  MutexLock guard(ConsoleLock());
  std::fwrite(AText.data(), 1, AText.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ReportUnhandled(const char* AMessage) {
  std::fflush(stdout);
  std::fprintf(stderr, "Unhandled exception: %s\n", AMessage);
  std::fflush(stderr);
}

void PostToMainThread(std::function<void()> AWork) {
  auto& q = TheMainQueue();
  {
    MutexLock guard(q.lock);
    q.items.push_back(std::move(AWork));
  }
  q.ready.NotifyOne();
}

void DrainMainThreadQueue(std::chrono::milliseconds ATimeout) {
  auto& q = TheMainQueue();
  std::deque<std::function<void()>> work;
  {
    MutexLock guard(q.lock);
    q.ready.WaitFor(guard, ATimeout, [&]() EXCLUSIVE_LOCKS_REQUIRED(q.lock) { return !q.items.empty(); });
    // The items run after the lock is released, so an item can itself post work, which then waits
    // for the next drain.
    work.swap(q.items);
  }
  for (auto& item : work) {
    try {
      item();
    } catch (const std::exception& e) {
      ReportUnhandled(e.what());
    } catch (...) {
      ReportUnhandled("unknown error");
    }
  }
}

}  // namespace kelto
