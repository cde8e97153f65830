// A minimal connection kind for the connection core's tests: it takes a given
// set of codes as one-byte frames and records what the core hands to its
// hooks.
#pragma once

#include <future>
#include <set>
#include <vector>

#include "Net/NetCommandHandler.h"
#include "Net/NetConnection.h"
#include "Platform/Sync.h"

namespace kelto::testing {

// A handler that answers every request with "re:" and the request's payload.
inline TBytes Echo(const TResponseData& ARequest, TConnection*) {
  TBytes out{'r', 'e', ':'};
  out.insert(out.end(), ARequest.Data.begin(), ARequest.Data.end());
  return out;
}

class TProbeConnection : public TConnection {
 public:
  TProbeConnection(TNetRuntime& ARuntime, std::set<uint8_t> AOneByte, THandler AHandler)
      : TConnection(ARuntime, std::move(AHandler)), FOneByte(std::move(AOneByte)) {}

  static std::shared_ptr<TProbeConnection> Make(TNetRuntime& ARuntime,
                                                std::set<uint8_t> AOneByte = {38},
                                                THandler AHandler = &TCommandHandler::ProcessCommand) {
    return std::make_shared<TProbeConnection>(ARuntime, std::move(AOneByte), std::move(AHandler));
  }

  using TConnection::Attach;
  using TConnection::Connect;
  using TConnection::ConnectAsync;
  using TConnection::Disconnect;

  // Returns once everything posted to the strand before it has run.
  void Barrier() {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    PostToStrand([done] { done->set_value(); });
    f.wait();
  }

  std::vector<uint8_t> OneBytes() const {
    MutexLock l(FLock);
    return FOneBytes;
  }
  std::vector<TResponseData> Answers() const {
    MutexLock l(FLock);
    return FAnswers;
  }
  int Ends() const {
    MutexLock l(FLock);
    return FEnds;
  }
  int Established() const {
    MutexLock l(FLock);
    return FEstablished;
  }

 protected:
  TCodeAction OnCodeByte(uint8_t ACode) override {
    if (!FOneByte.count(ACode)) return TCodeAction::FullFrame;
    MutexLock l(FLock);
    FOneBytes.push_back(ACode);
    return TCodeAction::OneByte;
  }
  void ProcessCommand(const TResponseData& AResponse) override {
    MutexLock l(FLock);
    FAnswers.push_back(AResponse);
  }
  void DoDisconnect() override {
    MutexLock l(FLock);
    ++FEnds;
  }
  void OnLinkEstablished() override {
    MutexLock l(FLock);
    ++FEstablished;
  }

 private:
  const std::set<uint8_t> FOneByte;
  mutable Mutex FLock;
  std::vector<uint8_t> FOneBytes GUARDED_BY(FLock);
  std::vector<TResponseData> FAnswers GUARDED_BY(FLock);
  int FEnds GUARDED_BY(FLock) = 0;
  int FEstablished GUARDED_BY(FLock) = 0;
};

// A gate that handlers wait at until the test opens it. Declare it after the
// runtime, so it opens before the runtime joins its threads.
class TGate {
 public:
  TGate() = default;
  // Lets every waiter through before going, so no handler is left blocked.
  ~TGate() {
    Open();
    MutexLock l(FLock);
    FChanged.Wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(FLock) { return FWaiting == 0; });
  }
  void Open() {
    {
      MutexLock l(FLock);
      FOpen = true;
    }
    FChanged.NotifyAll();
  }
  void Pass() {
    MutexLock l(FLock);
    ++FWaiting;
    FChanged.NotifyAll();
    FChanged.Wait(l, [&]() EXCLUSIVE_LOCKS_REQUIRED(FLock) { return FOpen; });
    --FWaiting;
    ++FPassed;
    FChanged.NotifyAll();
  }
  int Waiting() const {
    MutexLock l(FLock);
    return FWaiting;
  }
  int Passed() const {
    MutexLock l(FLock);
    return FPassed;
  }

 private:
  mutable Mutex FLock;
  CondVar FChanged;
  bool FOpen GUARDED_BY(FLock) = false;
  int FWaiting GUARDED_BY(FLock) = 0;
  int FPassed GUARDED_BY(FLock) = 0;
};

}  // namespace kelto::testing
