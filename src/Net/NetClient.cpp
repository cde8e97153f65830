#include "Net/NetClient.h"

#include "Core/AppIntf.h"
#include "Core/AppLogs.h"
#include "Net/NetClientConnection.h"
#include "Net/NetData.h"
#include "Platform/Checked.h"
#include "Platform/Exceptions.h"
#include "Platform/Random.h"

namespace kelto {

TNodeEntry ParseNodeEntry(const std::string& AEntry) {
  const auto parts = Split(AEntry, ":");
  if (parts.size() < 2) throw ERangeError();
  const int32_t port = StrToInt(parts[1]);
  CheckRange<int32_t>(port, 0, 65535);
  return TNodeEntry{parts[0], static_cast<uint16_t>(port)};
}

TNodeClient::TNodeClient(TNetRuntime& ARuntime) : FRuntime(ARuntime), FShared(std::make_shared<TClientShared>()) {
  MutexLock lock(FShared->Lock);
  FShared->Owner = this;
}

TNodeClient::~TNodeClient() {
  try {
    Stop();
  } catch (...) {
  }
  std::vector<std::shared_ptr<TClientConnection>> left;
  {
    MutexLock lock(FLock);
    left = FServers;
  }
  for (const auto& c : left) c->Terminate();
  if (!left.empty()) FClientStoped.WaitFor(static_cast<uint32_t>(FRuntime.Timeouts().StopWait.count()));
  // Whatever still runs inside a connection from now on finds no client.
  {
    MutexLock lock(FShared->Lock);
    FShared->Owner = nullptr;
  }
  MutexLock lock(FLock);
  FServers.clear();
}

void TNodeClient::SetRefusedPollDelay(std::chrono::milliseconds ADelay) {
  FShared->RefusedPollDelayMs.store(ADelay.count());
}

std::vector<std::shared_ptr<TClientConnection>> TNodeClient::Connections() {
  MutexLock lock(FLock);
  return FServers;
}

void TNodeClient::Start() {
  FClientStoped.ResetEvent();
  std::vector<std::shared_ptr<TClientConnection>> old;
  {
    MutexLock lock(FLock);
    old.swap(FServers);
  }
  for (const auto& c : old) c->Terminate();
  for (const std::string& entry : Nodes->GetNodesArray()) EstablishConnection(entry);
  ChooseConnectionForChainsSync();
}

void TNodeClient::EstablishConnection(const std::string& AAddress) {
  const TNodeEntry entry = ParseNodeEntry(AAddress);
  auto connection = std::make_shared<TClientConnection>(FRuntime, FShared, entry.Host, entry.Port);
  const bool linked = connection->ConnectFirst();
  if (!linked) {
    if (auto ui = GetUI()) ui->DoMessage(AAddress + " is not responding");
  }
  {
    MutexLock lock(FLock);
    // An archiver may end the link (its key is in use) before it is listed;
    // its end found nothing to remove then, so it must not be listed now.
    if (connection->HasEnded()) return;
    FServers.push_back(connection);
    FClientStoped.ResetEvent();
  }
  // An archiver (or the network) may come up a little after the node.
  if (!linked) connection->RetryLater();
}

void TNodeClient::ChooseConnectionForChainsSync() {
  MutexLock lock(FLock);
  if (FServers.empty()) {
    FShared->Role.OpenWith(nullptr);
    return;
  }
  Randomize();
  TClientConnection* chosen = FServers[RandomBelow(static_cast<uint32_t>(FServers.size()))].get();
  if (const uint64_t epoch = FShared->Role.OpenWith(chosen)) chosen->TakeSyncRole(epoch);
}

std::shared_ptr<TClientConnection> TNodeClient::PickUsable(const TClientConnection* AExcept) {
  std::vector<std::shared_ptr<TClientConnection>> usable;
  for (const auto& c : FServers)
    if (c.get() != AExcept && c->IsUsable()) usable.push_back(c);
  if (usable.empty()) return nullptr;
  return usable[RandomBelow(static_cast<uint32_t>(usable.size()))];
}

void TNodeClient::HandOverSyncRole(TClientConnection* AFormer) {
  MutexLock lock(FLock);
  const auto next = PickUsable(AFormer);
  if (!next) return;
  if (const uint64_t epoch = FShared->Role.Grant(next.get())) next->TakeSyncRole(epoch);
}

bool TNodeClient::PassSyncRole(TClientConnection* AFormer) {
  MutexLock lock(FLock);
  const auto next = PickUsable(AFormer);
  if (!next || !FShared->Role.Revoke(AFormer)) return false;
  if (const uint64_t epoch = FShared->Role.Grant(next.get())) next->TakeSyncRole(epoch);
  return true;
}

void TNodeClient::OnDisconnectedFromServer(TClientConnection* ASender) {
  MutexLock lock(FLock);
  for (auto it = FServers.begin(); it != FServers.end(); ++it) {
    if (it->get() == ASender) {
      FServers.erase(it);
      break;
    }
  }
  if (FServers.empty()) FClientStoped.SetEvent();
}

TBytes TNodeClient::DoRequestToArchiever(uint8_t ACommandCode, const TBytes& ARequest) {
  return DoRequestToArchiever(ACommandCode, ARequest, FRuntime.Timeouts().Request);
}

TBytes TNodeClient::DoRequestToArchiever(uint8_t ACommandCode, const TBytes& ARequest,
                                         std::chrono::milliseconds AWait) {
  std::shared_ptr<TClientConnection> chosen;
  {
    MutexLock lock(FLock);
    chosen = PickUsable();
  }
  // No archiver to take it: the same empty answer as from an archiver that
  // announced its stop.
  if (!chosen) return TBytes();
  return chosen->DoRequest(ACommandCode, ARequest, AWait);
}

void TNodeClient::Stop() {
  std::vector<std::shared_ptr<TClientConnection>> copy;
  {
    MutexLock lock(FLock);
    if (FServers.empty()) FClientStoped.SetEvent();
    copy = FServers;
  }
  for (const auto& c : copy) {
    c->Stop();
    // A transfer waiting on an archiver would hold the stop for 25 minutes.
    c->AbortBlockingRequests();
  }
  if (FClientStoped.WaitFor(static_cast<uint32_t>(FRuntime.Timeouts().StopWait.count()))) return;
  // A transfer that chose its link just before the stop may have begun
  // waiting after the first wake-up.
  for (const auto& c : Connections()) c->AbortBlockingRequests();
  DoLog("Client shutdown timeout", ltError);
}

}  // namespace kelto
