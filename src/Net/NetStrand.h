// The strand as a capability: what only one strand may touch is declared
// GUARDED_BY its TStrandRole, and clang's -Wthread-safety then refuses any
// access from code that has not shown it runs on that strand. Code runs on a
// strand when asio runs it there (a handler posted, dispatched or bound to the
// strand, or the completion of an object made on it); such code starts with
// AssertOnStrand(), which checks it at run time and tells the analysis.
// Functions that are only ever called from the strand say so with
// EXCLUSIVE_LOCKS_REQUIRED(role).
#pragma once

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "Platform/Exceptions.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

using TStrand = asio::strand<asio::io_context::executor_type>;

class CAPABILITY("strand") TStrandRole {
 public:
  explicit TStrandRole(const TStrand& AStrand) : FStrand(AStrand) {}
  TStrandRole(const TStrandRole&) = delete;
  TStrandRole& operator=(const TStrandRole&) = delete;

  // Raises EAssertionFailed when the calling thread is not running the strand.
  void AssertOnStrand() const ASSERT_CAPABILITY(this) { KELTO_ASSERT(FStrand.running_in_this_thread()); }

 private:
  const TStrand& FStrand;
};

}  // namespace kelto
