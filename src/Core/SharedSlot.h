// TSharedSlot: one process-wide object shared by every thread, such as the
// core, the console or the log, set during start-up and emptied at the end.
// Get hands out a reference of its own, so a worker still running while the
// slot is emptied keeps using the object it already has (or finds nothing),
// and never sees one half released; the last reference frees the object.
//
// Any thread may call Get and Set. The lock is held only to copy or swap the
// pointer: the object replaced is released after it, as its release may in
// turn reach for a slot.
#pragma once

#include <memory>
#include <utility>

#include "Platform/Sync.h"

namespace kelto {

template <typename T>
class TSharedSlot {
 public:
  TSharedSlot() = default;
  TSharedSlot(const TSharedSlot&) = delete;
  TSharedSlot& operator=(const TSharedSlot&) = delete;

  std::shared_ptr<T> Get() {
    MutexLock lock(FLock);
    return FObject;
  }

  void Set(std::shared_ptr<T> AObject) {
    {
      MutexLock lock(FLock);
      FObject.swap(AObject);
    }
    // AObject, now the one replaced, goes here, outside the lock.
  }

 private:
  Mutex FLock;
  std::shared_ptr<T> FObject GUARDED_BY(FLock);
};

}  // namespace kelto
