// The two process-wide interfaces: the core (IAppCore) and the console (IUI).
// The program entry fills AppCore and UI; every other part reaches the core and
// the console only through them. Both may be empty during start-up and
// shut-down, so callers on other threads take a local copy first.
//
// Threads that call in: the main thread (start-up, the wait loop, shut-down),
// the HTTP server's connection threads (one per HTTP connection), the network
// runtime's workers (peer requests, accept and receive completions) and the
// updater's thread. Every operation below says which of them call it, what it
// raises and whether it blocks. The core takes no lock of its own: its key
// texts are written during Run, before any server, the node client or the
// updater starts, and only read afterwards.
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

  // Main thread, once, from the console's Run. Reads the settings, loads or
  // makes the node's keys, then starts the node server, the HTTP server (when
  // enabled), the node client and the updater, in that order. Blocks for that
  // work: files, key derivation, binding, and the node client's first connect
  // to each configured archiver, one after the other (up to 10 s each, an
  // archiver that does not answer is reported and left to reconnect). On a
  // failure it logs "Error starting node: " and the message, stops what it
  // started and raises the same error: the settings'
  // messages, "Failed to read keys from file or it is invalid", EInOutError
  // for the key folder, EConvertError or ERangeError for the listening port,
  // and what a part raises when it cannot start (ESocketError for a port that
  // cannot be bound).
  virtual void Run() = 0;
  // Main thread: from a failed Run and from the entry, so it may run twice,
  // and before Run. Stops the node server, the HTTP server and the node client,
  // in that order, and wakes every thread that waits on them (an HTTP request
  // waiting for an archiver then fails with ESocketError). Blocks while they
  // wind down: each network part waits up to 5000 ms for its connections.
  // Raises only what a part's Stop raises (the log's EInOutError).
  virtual void Stop() = 0;

  // Any thread; never block, never raise. Empty until Run has loaded the keys,
  // unchanged afterwards. GetPrKey keeps the key file's letter case; the
  // public key and the address are lower case.
  virtual std::string GetPrKey() = 0;
  virtual std::string GetPubKey() = 0;
  virtual std::string GetAddress() = 0;
  // Any thread; never blocks. Null while the core has no node server.
  virtual TNodeServer* GetNodeServer() = 0;

  // HTTP connection threads ("/keys/new"), and the main thread in Run when the
  // key folder holds no key file. Fills the four texts, then writes the key
  // file <address>.txt; a file that cannot be written raises EFOpenError or
  // EInOutError, the texts already filled. Blocks for the key derivation,
  // which holds the key routines' lock (every signing of the process waits
  // meanwhile), and for the file write.
  virtual void GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                          std::string& AAddress) = 0;
  // HTTP connection threads ("/keys/recover"). EValidError "incorrect seed
  // phrase" unless the text has exactly 12 parts at single blanks; otherwise
  // fills the three texts and returns "". Blocks for the key derivation, under
  // the key routines' lock; writes nothing.
  virtual std::string DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                                    std::string& AAddress) = 0;
  // No route calls it. Any thread; never blocks. EValidError "invalid amount
  // value" or "invalid decimals value".
  virtual int32_t GetNewTokenFee(int64_t AAmount, int32_t ADecimals) = 0;
  // HTTP connection threads ("/tokens/transfer"). Checks the input (EValidError
  // for an address or key text, ESameAddressesError, EConvertError for a key
  // that is not hexadecimal, EAssertionFailed when the public key is not the
  // private key's), signs the transfer and submits it by DoRequestToArchivator,
  // so it blocks and fails as that does; then reads the archiver's answer:
  // the hash as upper-case hexadecimal, or ERangeError for an empty answer,
  // Exception with the archiver's message for its error answer, and for a
  // "URKError" text EInvalidSignError (41502), EValidatorDidNotAnswerError
  // (41504), ESocketError (-1: no answer in time) or EUnknownError (others).
  virtual std::string DoTokenTransfer(const std::string& AAddrFrom, const std::string& AAddrTo, uint64_t AAmount,
                                      const std::string& APrKey, const std::string& APubKey,
                                      const std::string& ASmartAddr) = 0;
  // No route calls it. Any thread; waits only for the balance cache's lock.
  // EValidError "invalid address"; EAssertionFailed when the cache's totals
  // do not allow the balance.
  virtual uint64_t GetTokenBalance(const std::string& AAddress, uint8_t& AFloatSize) = 0;
  // Nothing calls it. Any thread. False for a text that is no private key;
  // file errors raise. Blocks for the key routines' lock and the file write.
  virtual bool TrySaveKeysToFile(const std::string& APrivateKey) = 0;
  // Nothing calls it. Any thread; blocks for the key routines' lock. False
  // with "URKError 41502" when the payload's signature does not verify.
  virtual bool DoValidation(const TBytes& ATransBytes, std::string& ASign) = 0;
  // Network runtime workers (a peer's validation request). False, ASign
  // untouched, when the transaction's signature does not verify; otherwise
  // the node's validation of it. Raises what building the validation raises
  // (the node's address has no account record: the chain file's errors).
  // Blocks for the key routines' lock and a read of the account chain file.
  virtual bool DoValidation(const TMemBlock<TTxn>& ATxn, TMemBlock<TValidation>& ASign) = 0;
  // The core's own DoTokenTransfer, so HTTP connection threads; never a
  // network runtime thread, whose worker the answer may need. Sends the
  // request on one archiver link of the node client and waits up to 30000 ms
  // for the answer ("URKError -1" when none comes in time; the core can be
  // given another wait). At most 256 such requests wait at once: one more
  // raises EServerBusyError at once. A link lost while
  // waiting, a chosen link that is not connected, and a Stop fail at once with
  // ESocketError; with no usable link (none accepted and available) the answer
  // is empty at once.
  virtual TBytes DoRequestToArchivator(uint8_t ACommandCode, const TBytes& ARequest) = 0;
  // Any thread; never blocks, never raises: "1.4.1", before Run as well.
  virtual std::string GetAppVersion() = 0;
  // Does nothing: Run starts the updater.
  virtual void StartUpdate() = 0;
};

class IUI {
 public:
  virtual ~IUI() = default;
  // Main thread, once, from the entry: the banner, the core's Run, the wait
  // loop until SIGINT or SIGTERM, "Terminating node...". Raises what the
  // core's Run raises.
  virtual void Run() = 0;
  // Any thread: writes the text and a line feed as one line of standard
  // output. Blocks only while another line is being written.
  virtual void DoMessage(const std::string& AMessage) = 0;
  // Any thread; never blocks: ends the wait loop, as a signal does.
  virtual void DoTerminate() = 0;
  // Any thread: DoMessage with "New node version available!".
  virtual void ShowVersionDidNotMatch() = 0;
};

// Each getter hands out a reference of its own (SharedSlot.h), so that workers
// still running during shut-down see either the object or nothing, never a
// half-released one.
std::shared_ptr<IAppCore> GetAppCore();
void SetAppCore(std::shared_ptr<IAppCore> core);
std::shared_ptr<IUI> GetUI();
void SetUI(std::shared_ptr<IUI> ui);

}  // namespace kelto
