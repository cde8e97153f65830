#include "App/AppCore.h"

#include "Core/AppConstants.h"
#include "Core/AppLogs.h"
#include "App/AppCoreKeys.h"
#include "App/AppCoreOps.h"
#include "App/AppSettings.h"
#include "Blockchain/BlockchainStartup.h"
#include "Core/AppIntf.h"
#include "Net/NetClient.h"
#include "Net/NetCommandHandler.h"
#include "Net/NetData.h"
#include "Net/NetRuntime.h"
#include "Net/NetServer.h"
#include "Platform/Checked.h"
#include "Platform/Exceptions.h"
#include "Platform/Text.h"
#include "Update/UpdateCore.h"
#include "Web/serverHTTP.h"

namespace kelto {

TAppCore::TAppCore() {
  try {
    SetLogs(std::make_shared<TLog>());
    FSettings = std::make_unique<TSettingsFile>();
    FNetRuntime = std::make_unique<TNetRuntime>();
    FNodeServer = std::make_unique<TNodeServer>(*FNetRuntime, &TCommandHandler::ProcessCommand);
    FNodeClient = std::make_unique<TNodeClient>(*FNetRuntime);
    FUpdate = std::make_unique<TUpdateCore>();
    FUpdate->SetUpdatesRef(CompiledUpdatesRef());
    if (FSettings->GetHTTPEnabled()) FHTTPServer = std::make_unique<THTTPServer>();
  } catch (...) {
    Release();
    throw;
  }
}

TAppCore::~TAppCore() { Release(); }

// Frees the parts in their fixed order; member order would free them backwards.
void TAppCore::Release() noexcept {
  if (FReleased) return;
  FReleased = true;
  FNodeServer.reset();
  FHTTPServer.reset();
  FNodeClient.reset();
  // Bounded: a thread still busy past the bound is left to the process's end.
  if (FNetRuntime) FNetRuntime->Join();
  FNetRuntime.reset();
  FSettings.reset();
  SetLogs(nullptr);
  FUpdate.reset();
}

void TAppCore::Run() {
  try {
    FSettings->Init();
    if (!InitKeys(FPrKey, FPubKey, FAddress)) throw Exception("Failed to read keys from file or it is invalid");
    const int32_t port = FSettings->GetListenPort();
    CheckRange<int32_t>(port, 0, 65535);
    // Before any server or the node client: they read the cache and the files.
    StartChainData({[](const std::string& ALine) {
                      if (auto ui = GetUI()) ui->DoMessage(ALine);
                    },
                    [](const std::string& ALine) { DoLog(ALine, ltError); }});
    FNodeServer->Start(FSettings->GetListenHost(), static_cast<uint16_t>(port));
    if (FHTTPServer) FHTTPServer->Start(HTTPPort);
    FNodeClient->Start();
    FUpdate->StartUpdate();
  } catch (const std::exception& e) {
    // A log that cannot be written must not hide the start-up error nor leave
    // anything running: neither this line nor the lines the components log
    // while they stop (the log fails with EInOutError).
    try {
      DoLog("Error starting node: " + std::string(e.what()), ltError);
    } catch (...) {
    }
    try {
      Stop();
    } catch (const EInOutError&) {
    }
    throw;
  }
}

void TAppCore::Stop() {
  // First, so that no update replaces the process while the node stops.
  if (FUpdate) FUpdate->StopUpdate();
  if (FNodeServer) FNodeServer->Stop();
  if (FHTTPServer) FHTTPServer->Stop();
  if (FNodeClient) FNodeClient->Stop();
}

TBytes TAppCore::DoRequestToArchivator(uint8_t ACommandCode, const TBytes& ARequest) {
  // Its only caller is a transfer, which holds an HTTP connection while it
  // waits: a silent archiver must neither keep it long nor take them all.
  const TTransferGate::TPlace place(FTransfers);
  return FNodeClient->DoRequestToArchiever(ACommandCode, ARequest, place.Wait());
}

void TAppCore::SetTransferLimits(const TTransferLimits& ALimits) { FTransfers.SetLimits(ALimits); }

std::string TAppCore::GetAppVersion() { return kAppVersion; }

}  // namespace kelto
