// The thread-per-connection queue on its own: at the cap, and for a
// connection no thread can be made for, a connection is refused on the
// accepting thread at once unless room can be made.
#include <gtest/gtest.h>

#include <future>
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

}  // namespace
}  // namespace kelto
