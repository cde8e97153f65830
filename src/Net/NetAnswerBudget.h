// TAnswerBudget: the record-range answers the node owes its peers across every
// link of the process (asked for, not yet gone into a socket), so that peers
// that ask and do not read cannot, link after link, have the node hold
// unbounded memory for them. Each link's table of incoming requests
// (TIncomingRequests) counts an answer when the request is read and gives it
// back once the answer is in the socket (or the link ends); a link that owes
// answers reads no further requests while the count is at its bound, and is
// told when it has come down.
//
// Any thread. The resume callbacks run on the thread that gives back, outside
// the budget's lock; they must only hand work on (to a strand).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "Platform/Sync.h"

namespace kelto {

class TAnswerBudget {
 public:
  // The process's one budget; never destroyed, as links may end while the
  // process winds down.
  static TAnswerBudget& Get();

  void Take();
  // Gives back ACount and runs the resume callbacks the new count allows.
  void Give(size_t ACount);
  // True when fewer than ABound answers are owed; otherwise false, and
  // AResume runs once a give brings the count below ABound.
  bool Below(size_t ABound, std::function<void()> AResume);
  size_t InUse() const;

 private:
  TAnswerBudget() = default;
  struct TWaiter {
    size_t Bound = 0;
    std::function<void()> Resume;
  };
  mutable Mutex FLock;
  size_t FInUse GUARDED_BY(FLock) = 0;
  std::vector<TWaiter> FWaiting GUARDED_BY(FLock);
};

}  // namespace kelto
