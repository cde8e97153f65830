// The thread-per-connection queue on its own: the cap, and a connection for
// which no thread can be made, both refused on the accepting thread at once.
#include <gtest/gtest.h>

#include <future>
#include <system_error>
#include <thread>

#include "Web/ConnectionThreads.h"

namespace kelto {
namespace {

// What one task saw when it ran.
struct TRun {
  std::thread::id Thread;
  bool Refusing;
};

TEST(ConnectionThreadsTest, RefusedOnTheAcceptingThreadAtTheCapOrWithoutAThread) {
  bool failStart = false;
  bool makeRoom = false;
  TConnectionThreads threads(
      1, [&] { return makeRoom; },
      [&](std::function<void()> AWork) {
        if (failStart) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(AWork)).detach();
      });
  const auto task = [](std::promise<TRun>& ARun) {
    return [&ARun] { ARun.set_value(TRun{std::this_thread::get_id(), TConnectionThreads::IsRefusing()}); };
  };
  const auto accepting = std::this_thread::get_id();

  // No thread to be had: refused here, at once.
  failStart = true;
  std::promise<TRun> noThread;
  threads.enqueue(task(noThread));
  TRun run = noThread.get_future().get();
  EXPECT_EQ(run.Thread, accepting);
  EXPECT_TRUE(run.Refusing);
  failStart = false;

  // One connection held in its handler fills the cap of one.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<TRun> held;
  threads.enqueue([&, released] {
    held.set_value(TRun{std::this_thread::get_id(), TConnectionThreads::IsRefusing()});
    released.wait();
  });
  run = held.get_future().get();
  EXPECT_NE(run.Thread, accepting);
  EXPECT_FALSE(run.Refusing);

  // At the cap, with no room to be made: refused here.
  std::promise<TRun> full;
  threads.enqueue(task(full));
  run = full.get_future().get();
  EXPECT_EQ(run.Thread, accepting);
  EXPECT_TRUE(run.Refusing);

  // At the cap, with room made: served on a thread of its own.
  makeRoom = true;
  std::promise<TRun> roomMade;
  threads.enqueue(task(roomMade));
  run = roomMade.get_future().get();
  EXPECT_NE(run.Thread, accepting);
  EXPECT_FALSE(run.Refusing);

  release.set_value();
  threads.shutdown();
}

}  // namespace
}  // namespace kelto
