// A core double for the HTTP tests: fixed key texts, a seed-phrase check like
// the real one, and transfer results or failures set per test. Calls arrive on
// the server's connection threads, so everything recorded is under a lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Core/AppExceptions.h"
#include "Core/AppIntf.h"
#include "Platform/Text.h"

namespace kelto {

// Most overrides answer empty, false or null. The ones the tests use record their arguments under
// FLock, because calls come from the server's connection threads.
class TFakeAppCore : public IAppCore {
 public:
  struct TTransfer {
    std::string From, To;
    uint64_t Amount;
    std::string PrKey, PubKey, SmartAddr;
  };
  using TTransferFunc = std::function<std::string(const TTransfer&)>;

  // kSeed has twelve words, so DoRecoverKeys accepts it. kHash is what a transfer returns when no
  // callback is set.
  static constexpr const char* kSeed = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12";
  static constexpr const char* kHash = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

  void Run() override {}
  void Stop() override {}
  std::string GetPrKey() override { return std::string(); }
  std::string GetPubKey() override { return std::string(); }
  std::string GetAddress() override { return std::string(); }
  TNodeServer* GetNodeServer() override { return nullptr; }

  // The keys are derived from kSeed through KeysOf, so recovering the returned phrase gives back
  // the same keys.
  void GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                  std::string& AAddress) override {
    {
      std::lock_guard<std::mutex> guard(FLock);
      ++FNewKeys;
    }
    ASeedPhrase = kSeed;
    std::string pub;
    KeysOf(ASeedPhrase, pub, APrKey, AAddress);
    APubKey = pub;
  }

  // Every phrase is recorded before it is checked, so refused phrases show in Seeds too. It must
  // split on single blanks into exactly 12 words, and the returned string is not used.
  std::string DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                            std::string& AAddress) override {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FSeeds.push_back(ASeed);
    }
    if (Split(ASeed, " ").size() != 12) throw EValidError("incorrect seed phrase");
    KeysOf(ASeed, APubKey, APrKey, AAddress);
    return "ignored";
  }

  int32_t GetNewTokenFee(int64_t AAmount, int32_t ADecimals) override {
    std::lock_guard<std::mutex> guard(FLock);
    FFeeArgs = {AAmount, ADecimals};
    return 10;
  }

  std::string DoTokenTransfer(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                              const std::string& APrKey, const std::string& APubKey,
                              const std::string& ASmartAddr) override {
    // The callback is copied under the lock but called outside it. A callback that blocks, as the
    // tests that hold transfers do, then leaves FLock free for other threads' calls.
    const TTransfer transfer{AAddrFrom, AAddrTo, AAmount, APrKey, APubKey, ASmartAddr};
    TTransferFunc onTransfer;
    {
      std::lock_guard<std::mutex> guard(FLock);
      FTransfers.push_back(transfer);
      onTransfer = FOnTransfer;
    }
    return onTransfer ? onTransfer(transfer) : std::string(kHash);
  }

  // "bad" raises EValidError and any other address has a balance of 500; the second argument is
  // left untouched.
  uint64_t GetTokenBalance(const std::string& AAddress, uint8_t&) override {
    if (AAddress == "bad") throw EValidError("invalid address");
    return 500;
  }

  bool TrySaveKeysToFile(const std::string&) override { return false; }
  bool DoValidation(const TBytes&, std::string&) override { return false; }
  bool DoValidation(const TMemBlock<TTxn>&, TMemBlock<TValidation>&) override { return false; }
  TBytes DoRequestToArchivator(uint8_t, const TBytes&) override { return TBytes(); }
  std::string GetAppVersion() override { return "1.4.1"; }
  void StartUpdate() override {}

  void SetOnTransfer(TTransferFunc AFunc) {
    std::lock_guard<std::mutex> guard(FLock);
    FOnTransfer = std::move(AFunc);
  }
  int NewKeysCount() {
    std::lock_guard<std::mutex> guard(FLock);
    return FNewKeys;
  }
  std::vector<std::string> Seeds() {
    std::lock_guard<std::mutex> guard(FLock);
    return FSeeds;
  }
  std::vector<TTransfer> Transfers() {
    std::lock_guard<std::mutex> guard(FLock);
    return FTransfers;
  }
  std::pair<int64_t, int32_t> FeeArgs() {
    std::lock_guard<std::mutex> guard(FLock);
    return FFeeArgs;
  }

 private:
  // Key texts that follow from the phrase, the members told apart by length.
  static void KeysOf(const std::string& ASeed, std::string& APubKey, std::string& APrKey, std::string& AAddress) {
    // The tag is one digit, the phrase's hash mod 10, so one phrase gives the same keys throughout
    // a run. The private key is 64 characters and the public key is 130. The address is "0x" plus
    // the public key's last 40 characters, 39 'b's and the tag.
    const std::string tag = std::to_string(std::hash<std::string>()(ASeed) % 10);
    APrKey = std::string(63, 'a') + tag;
    APubKey = "04" + std::string(127, 'b') + tag;
    AAddress = "0x" + APubKey.substr(APubKey.size() - 40);
  }

  // FLock guards every field below it; each getter returns a copy taken under it.
  std::mutex FLock;
  int FNewKeys = 0;
  std::vector<std::string> FSeeds;
  std::vector<TTransfer> FTransfers;
  std::pair<int64_t, int32_t> FFeeArgs{0, 0};
  TTransferFunc FOnTransfer;
};

}  // namespace kelto
