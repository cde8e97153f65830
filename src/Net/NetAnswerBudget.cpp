/*
 * Counts owed answers under one mutex. Take adds one, and Give subtracts but never goes below
 * zero, then removes every waiter whose bound now exceeds the count. Below either answers at once
 * or queues a waiter. The removed callbacks run after the lock is released, each inside its own
 * try, so one that throws does not stop the rest.
 */
#include "Net/NetAnswerBudget.h"

#include <algorithm>

namespace kelto {

TAnswerBudget& TAnswerBudget::Get() {
  static auto* budget = new TAnswerBudget;
  return *budget;
}

void TAnswerBudget::Take() {
  MutexLock lock(FLock);
  ++FInUse;
}

void TAnswerBudget::Give(size_t ACount) {
  std::vector<std::function<void()>> resume;
  {
    MutexLock lock(FLock);
    FInUse -= std::min(FInUse, ACount);
    std::erase_if(FWaiting, [&](TWaiter& w) EXCLUSIVE_LOCKS_REQUIRED(FLock) {
      if (FInUse >= w.Bound) return false;
      resume.push_back(std::move(w.Resume));
      return true;
    });
  }
  for (auto& fn : resume) {
    try {
      fn();
    } catch (...) {
    }
  }
}

bool TAnswerBudget::Below(size_t ABound, std::function<void()> AResume) {
  MutexLock lock(FLock);
  if (FInUse < ABound) return true;
  FWaiting.push_back({ABound, std::move(AResume)});
  return false;
}

size_t TAnswerBudget::InUse() const {
  MutexLock lock(FLock);
  return FInUse;
}

}  // namespace kelto
