// The strand as a capability: what only one strand may touch is declared
// GUARDED_BY its TStrandRole, and clang's -Wthread-safety then refuses any
// access from code that has not shown it runs on that strand. Code runs on a
// strand when asio runs it there (a handler posted, dispatched or bound to the
// strand, or the completion of an object made on it); such code starts with
// AssertOnStrand(), which checks it at run time and tells the analysis.
// Functions that are only ever called from the strand say so with
// EXCLUSIVE_LOCKS_REQUIRED(role).
//
// RunOnStrandAndWait hands work to a strand from a thread that is not one of
// the runtime's and waits for its result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "Platform/Exceptions.h"
#include "Platform/Sync.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

using TStrand = asio::strand<asio::io_context::executor_type>;

class CAPABILITY("strand") TStrandRole {
 public:
  // AStrand must outlive the role (both are usually members of one object).
  explicit TStrandRole(const TStrand& AStrand) : FStrand(AStrand) {}
  TStrandRole(const TStrandRole&) = delete;
  TStrandRole& operator=(const TStrandRole&) = delete;

  // Raises EAssertionFailed when the calling thread is not running the strand.
  void AssertOnStrand() const ASSERT_CAPABILITY(this) { KELTO_ASSERT(FStrand.running_in_this_thread()); }

 private:
  const TStrand& FStrand;
};

// Runs AFn on AStrand and waits on the calling thread for the result that AFn
// hands to its reply function (at once, or later from another handler on any
// thread; only the first reply counts). Gives up after ABound when one is
// given: the result is then empty, and a later reply is dropped. The caller
// must not be running on AStrand, nor on any thread AFn's reply depends on.
template <typename T>
std::optional<T> RunOnStrandAndWait(const TStrand& AStrand, std::function<void(std::function<void(T)>)> AFn,
                                    std::optional<std::chrono::milliseconds> ABound = std::nullopt) {
  struct TResult {
    Mutex Lock;
    CondVar Changed;
    std::optional<T> Value GUARDED_BY(Lock);
  };
  auto result = std::make_shared<TResult>();
  std::function<void(T)> reply = [result](T AValue) {
    {
      MutexLock lock(result->Lock);
      if (result->Value) return;
      result->Value = std::move(AValue);
    }
    result->Changed.NotifyAll();
  };
  asio::dispatch(AStrand, [fn = std::move(AFn), reply = std::move(reply)] { fn(reply); });
  MutexLock lock(result->Lock);
  auto replied = [&]() EXCLUSIVE_LOCKS_REQUIRED(result->Lock) { return result->Value.has_value(); };
  if (ABound)
    result->Changed.WaitFor(lock, *ABound, replied);
  else
    result->Changed.Wait(lock, replied);
  return result->Value;
}

}  // namespace kelto
