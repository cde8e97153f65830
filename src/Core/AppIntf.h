// The two process-wide interfaces: the core (IAppCore) and the console (IUI).
// The program entry fills AppCore and UI; every other part reaches the core and
// the console only through them. Both may be empty during start-up and
// shut-down, so callers on other threads take a local copy first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Text.h"

namespace kelto {

template <typename T>
struct TMemBlock;
struct TTxn;
struct TValidation;
class TNodeServer;

class IAppCore {
 public:
  virtual ~IAppCore() = default;
  virtual void Run() = 0;
  virtual void Stop() = 0;
  virtual std::string GetPrKey() = 0;
  virtual std::string GetPubKey() = 0;
  virtual std::string GetAddress() = 0;
  virtual TNodeServer* GetNodeServer() = 0;
  virtual void GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                          std::string& AAddress) = 0;
  virtual std::string DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                                    std::string& AAddress) = 0;
  virtual int32_t GetNewTokenFee(int64_t AAmount, int32_t ADecimals) = 0;
  virtual std::string DoTokenTransfer(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                                      const std::string& APrKey, const std::string& APubKey,
                                      const std::string& ASmartAddr) = 0;
  virtual uint64_t GetTokenBalance(const std::string& AAddress, uint8_t& AFloatSize) = 0;
  virtual bool TrySaveKeysToFile(const std::string& APrivateKey) = 0;
  virtual bool DoValidation(const TBytes& ATransBytes, std::string& ASign) = 0;
  virtual bool DoValidation(const TMemBlock<TTxn>& ATxn, TMemBlock<TValidation>& ASign) = 0;
  virtual TBytes DoRequestToArchivator(uint8_t ACommandCode, const TBytes& ARequest) = 0;
  virtual std::string GetAppVersion() = 0;
  virtual void StartUpdate() = 0;
};

class IUI {
 public:
  virtual ~IUI() = default;
  virtual void Run() = 0;
  virtual void DoMessage(const std::string& AMessage) = 0;
  virtual void DoTerminate() = 0;
  virtual void ShowVersionDidNotMatch() = 0;
};

// Atomic so that workers still running during shut-down see either the object
// or nothing, never a half-released one.
std::shared_ptr<IAppCore> GetAppCore();
void SetAppCore(std::shared_ptr<IAppCore> core);
std::shared_ptr<IUI> GetUI();
void SetUI(std::shared_ptr<IUI> ui);

}  // namespace kelto
