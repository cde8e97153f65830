// The thread-per-connection queue on its own: at the cap, and for a
// connection no thread can be made for, a connection is refused on the
// accepting thread at once unless room can be made; a thread that comes free
// takes a connection waiting to be accepted before it goes idle.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "Web/ConnectionThreads.h"

namespace kelto {
namespace {

using TRoom = TConnectionThreads::TRoom;

// Where one task ran, and whether as a refusal.
struct TRun {
  std::thread::id Thread;
  bool Refusing;
};

TEST(ConnectionThreadsTest, RefusedOnTheAcceptingThreadUnlessRoomIsMade) {
  bool failStart = false;
  TRoom room = TRoom::Full;
  TConnectionThreads threads(
      1, [&] { return room; },
      [&](std::function<void()> AWork) {
        if (failStart) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(AWork)).detach();
      });
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // Enqueues a task that reports where it ran, then (when AHold) waits for release.
  const auto enqueue = [&](bool AHold) {
    auto run = std::make_shared<std::promise<TRun>>();
    auto ran = run->get_future();
    threads.enqueue([run, AHold, released] {
      run->set_value(TRun{std::this_thread::get_id(), TConnectionThreads::IsRefusing()});
      if (AHold && !TConnectionThreads::IsRefusing()) released.wait();
    });
    return ran;
  };
  const auto accepting = std::this_thread::get_id();

  // No thread to be had, no room: refused here, at once.
  failStart = true;
  TRun run = enqueue(false).get();
  EXPECT_EQ(run.Thread, accepting);
  EXPECT_TRUE(run.Refusing);
  failStart = false;

  // One connection held in its handler fills the cap of one.
  const std::thread::id first = enqueue(true).get().Thread;
  EXPECT_NE(first, accepting);

  // At the cap with every connection busy: refused here.
  run = enqueue(false).get();
  EXPECT_EQ(run.Thread, accepting);
  EXPECT_TRUE(run.Refusing);

  // At the cap while some connection has not reached its handler: served on a
  // thread of its own, here held as well.
  room = TRoom::NotFull;
  const std::thread::id second = enqueue(true).get().Thread;
  EXPECT_NE(second, accepting);
  EXPECT_NE(second, first);

  // No thread to be had, but a waiting connection was closed: the new one
  // waits for a thread that comes free.
  room = TRoom::Closed;
  failStart = true;
  auto waiting = enqueue(false);
  release.set_value();
  run = waiting.get();
  EXPECT_TRUE(run.Thread == first || run.Thread == second);
  EXPECT_FALSE(run.Refusing);

  threads.shutdown();
}

// Stands in for the listen queue: connections waiting to be accepted, each
// reporting the thread that served it, and how often a thread looked.
class TWaitingConnections {
 public:
  void Add(int ACount) {
    std::lock_guard<std::mutex> lock(FLock);
    for (int i = 0; i < ACount; ++i) {
      auto run = std::make_shared<std::promise<std::thread::id>>();
      FServed.push_back(run->get_future());
      FWaiting.push_back([run] { run->set_value(std::this_thread::get_id()); });
    }
  }
  std::function<void()> Take() {
    std::lock_guard<std::mutex> lock(FLock);
    ++FLooks;
    if (FWaiting.empty()) return nullptr;
    auto task = std::move(FWaiting.front());
    FWaiting.pop_front();
    return task;
  }
  // The threads that served them, in the order added.
  std::vector<std::thread::id> Served() {
    std::vector<std::thread::id> threads;
    for (auto& served : FServed) threads.push_back(served.get());
    return threads;
  }
  int Looks() {
    std::lock_guard<std::mutex> lock(FLock);
    return FLooks;
  }

 private:
  std::mutex FLock;
  std::deque<std::function<void()>> FWaiting;
  std::vector<std::future<std::thread::id>> FServed;
  int FLooks = 0;
};

TEST(ConnectionThreadsTest, AThreadComeFreeTakesTheWaitingConnectionsBelowTheCap) {
  for (const size_t cap : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(cap);
    TWaitingConnections waiting;
    waiting.Add(2);
    TConnectionThreads threads(
        cap, [] { return TRoom::Full; }, nullptr, [&waiting] { return waiting.Take(); });
    std::promise<std::thread::id> first;
    threads.enqueue([&first] { first.set_value(std::this_thread::get_id()); });
    const std::thread::id served = first.get_future().get();
    if (cap == 1) {
      // Taking one would fill the last place: left to the accepting thread.
      threads.shutdown();
      EXPECT_EQ(waiting.Looks(), 0);
      continue;
    }
    // The one thread serves both in turn, then looks once more, finds none
    // and goes idle.
    EXPECT_EQ(waiting.Served(), (std::vector<std::thread::id>{served, served}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waiting.Looks() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(waiting.Looks(), 3);
    threads.shutdown();
    EXPECT_EQ(waiting.Looks(), 3);
  }
}

}  // namespace
}  // namespace kelto
