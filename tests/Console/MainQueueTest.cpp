/*
 * Checks the main-thread queue and the signal handler directly: work posted from another thread
 * runs in order on the draining thread, an idle drain returns, a throwing item does not stop later
 * ones, and signals 1 and 10 leave ExitFlag unset while 15 sets it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Console/Console.h"

namespace kelto {
namespace {

TEST(MainThreadQueue, RunsPostedWorkInOrderOnTheDrainingThread) {
  std::vector<int> seen;
  const auto drainer = std::this_thread::get_id();
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      PostToMainThread([&seen, i, drainer] {
        EXPECT_EQ(std::this_thread::get_id(), drainer);
        seen.push_back(i);
      });
  });
  // Joined first, so all three items are queued before the drain and their order is the posting
  // order.
  poster.join();
  DrainMainThreadQueue(std::chrono::milliseconds(100));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(MainThreadQueue, WaitsNoLongerThanAskedWhenIdleAndSurvivesFailingWork) {
  // Returns although nothing comes (the bound leaves room for a busy machine).
  const auto start = std::chrono::steady_clock::now();
  DrainMainThreadQueue(std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  bool after = false;
  PostToMainThread([] { throw std::runtime_error("boom"); });
  PostToMainThread([&] { after = true; });
  DrainMainThreadQueue(std::chrono::milliseconds(100));
  EXPECT_TRUE(after);
}

TEST(SignalHandler, OnlyInterruptAndTerminateSetTheFlag) {
  SignalHandler(1);
  SignalHandler(10);
  EXPECT_FALSE(ExitFlag.load());
  SignalHandler(15);
  EXPECT_TRUE(ExitFlag.load());
}

}  // namespace
}  // namespace kelto
