// TAppCore: the node's core. It owns the settings, the node server, the node
// client, the HTTP server and the updater, creates and frees the process-wide
// log, starts them in order (Run) and stops them (Stop), holds the node's key
// texts and offers the node's operations through IAppCore (AppIntf.h says who
// calls each, what it raises and how long it blocks).
//
// Construction makes the log, the settings, then the parts; nothing listens,
// connects or polls until Run.
//
// Run starts, in this order: the node server, the HTTP server, the node
// client, and the updater last, so a Run that fails before it leaves no
// update thread behind.
//
// Stop stops the updater, the node server, the HTTP server and the node
// client, in that order: first no update can replace the stopping process,
// then nothing new comes in from peers or users, then the links to the
// archivers go.
// Every part's Stop may run twice (a failed Run stops, then the entry stops
// again) and before its Start, and must wake every thread waiting on that part
// (an HTTP request waiting for an archiver, a part's own wait for its
// connections), so that shut-down never waits for a peer.
//
// The release (Release, or the destructor) frees the node server, the HTTP
// server and the node client, in that order, then joins the network runtime,
// then frees the settings, the log and the updater. The network runtime is
// joined before the log goes because its threads log (traffic lines, shutdown
// time-outs) and append to the chain files and the balance cache: once it is
// joined no thread of the network is left to touch the log or the chain data
// while they are freed.
//
// Construction, Run, Stop and the release run on the main thread. The key
// fields are written only inside Run, before any server or client starts, and
// only read afterwards, so the core needs no lock; the bounds of waiting
// transfers (TTransferGate) lock themselves.
#pragma once

#include <memory>
#include <string>

#include "App/AppCoreOps.h"
#include "Core/AppIntf.h"

namespace kelto {

class TSettingsFile;
class THTTPServer;
class TUpdateCore;
class TNetRuntime;
class TNodeClient;

class TAppCore : public IAppCore {
 public:
  TAppCore();
  ~TAppCore() override;

  void Run() override;
  void Stop() override;
  std::string GetPrKey() override { return FPrKey; }
  std::string GetPubKey() override { return FPubKey; }
  std::string GetAddress() override { return FAddress; }
  TNodeServer* GetNodeServer() override { return FNodeServer.get(); }
  void GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                  std::string& AAddress) override;
  std::string DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                            std::string& AAddress) override;
  int32_t GetNewTokenFee(int64_t AAmount, int32_t ADecimals) override;
  std::string DoTokenTransfer(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                              const std::string& APrKey, const std::string& APubKey,
                              const std::string& ASmartAddr) override;
  uint64_t GetTokenBalance(const std::string& AAddress, uint8_t& AFloatSize) override;
  bool TrySaveKeysToFile(const std::string& APrivateKey) override;
  bool DoValidation(const TBytes& ATransBytes, std::string& ASign) override;
  bool DoValidation(const TMemBlock<TTxn>& ATxn, TMemBlock<TValidation>& ASign) override;
  TBytes DoRequestToArchivator(uint8_t ACommandCode, const TBytes& ARequest) override;
  std::string GetAppVersion() override;
  void StartUpdate() override {}

  // The bounds of the transfers waiting for an archiver (30 s each, 256 at
  // once unless set); any thread, for the transfers that come in afterwards.
  void SetTransferLimits(const TTransferLimits& ALimits);
  // The node client (tests look at its links); null after the release.
  TNodeClient* NodeClient() { return FNodeClient.get(); }

  // Frees the parts in the order of the core's release and sets Logs empty;
  // the destructor does it, and the program entry does it first, on the main
  // thread, while the core is still reachable. A repeated call does nothing.
  void Release() noexcept;

 private:
  // Key loading and key files are in AppCoreKeys.cpp; the user operations and
  // their checks in AppCoreOps.cpp.
  std::string FPrKey;
  std::string FPubKey;
  std::string FAddress;
  std::unique_ptr<TSettingsFile> FSettings;
  std::unique_ptr<THTTPServer> FHTTPServer;
  std::unique_ptr<TUpdateCore> FUpdate;
  // The threads of the node server and the node client; made before either
  // and joined right after both are freed.
  std::unique_ptr<TNetRuntime> FNetRuntime;
  std::unique_ptr<TNodeServer> FNodeServer;
  std::unique_ptr<TNodeClient> FNodeClient;
  TTransferGate FTransfers;
  bool FReleased = false;  // main thread only
};

}  // namespace kelto
