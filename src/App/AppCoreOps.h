// The checks that the core's user operations (TAppCore's DoTokenTransfer,
// GetTokenBalance and both DoValidation forms, in AppCoreOps.cpp) share. They
// need no core and keep no state, so any thread may call them at once.
//
// TTransferGate: the bounds of the transfers that wait for an archiver, so
// that transfers against a silent archiver never take every HTTP connection.
// Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "Platform/Sync.h"
#include "Platform/Text.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

// An address text: exactly 42 characters, "0x" (lower-case x), then 40 of
// "ABCDEFabcdef0123456789".
bool CheckAddress(const std::string& AHexAddress);
// Whether an archiver's answer text reports an error: it begins with
// "URKError" (exact case).
bool IsURKError(const std::string& AText);
// Whether a signed text payload (text, then a 65-byte public key) carries a
// valid signature of its text; false for any payload that cannot be read.
bool CheckIncomingSign(const TBytes& ATransBytes);

struct TTransferLimits {
  // How long one transfer waits for its archiver's answer.
  std::chrono::milliseconds Wait{30000};
  // How many transfers may wait at once.
  size_t MaxWaiting = 256;
};

class TTransferGate {
 public:
  // One waiting transfer's place, held while it lives.
  class TPlace {
   public:
    // Raises EServerBusyError at once when every place is taken.
    explicit TPlace(TTransferGate& AGate);
    ~TPlace();
    TPlace(const TPlace&) = delete;
    TPlace& operator=(const TPlace&) = delete;
    // The wait this transfer may spend, as the limits were when it came in.
    std::chrono::milliseconds Wait() const { return FWait; }

   private:
    TTransferGate& FGate;
    std::chrono::milliseconds FWait;
  };

  // Applies to transfers that come in from now on.
  void SetLimits(const TTransferLimits& ALimits);

 private:
  Mutex FLock;
  TTransferLimits FLimits GUARDED_BY(FLock);
  size_t FWaiting GUARDED_BY(FLock) = 0;
};

}  // namespace kelto
