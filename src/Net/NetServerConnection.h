// TServerConnection: a link a peer opened to the node's server. Before the
// peer may do anything else it must prove its key: the connection sends a
// probe (99), then a 32-character text to sign (5); the answer holds the
// peer's 65-byte key (04, X, Y) and its signature over the text. The owner
// then decides: listed (the peer gets one byte 38), key already in use (one
// byte 200, then the link closes), or discarded. Any failure closes the link
// silently. Until it is accepted a peer may only send answers (code 1), and
// it has the admission time from its connect to pass; afterwards its requests
// go to the handler and its pings get pongs. No frame of a peer may carry more
// than TNetLink::MaxSmallPayload bytes, before acceptance or after: a frame
// announcing more closes the link on its head.
//
// The challenge runs on the connection's strand without holding any thread;
// it ends when its link ends. The owner's callbacks run on the strand; the
// end of the link is reported exactly once. PubKey may be read from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <asio/steady_timer.hpp>

#include "Blockchain/BlockchainAddress.h"
#include "Net/NetConnection.h"
#include "Platform/Sync.h"
#include "Platform/Text.h"

namespace kelto {

class TServerConnection : public TConnection {
 public:
  enum class TCheckVerdict { Listed, KeyInUse, Discard };
  struct TOwner {
    // The peer has proven its key; the owner lists it or turns it away.
    std::function<TCheckVerdict(TServerConnection&)> OnConnectionChecked;
    // The link has ended (failed challenge, loss, time-out, or stop).
    std::function<void(TServerConnection&)> OnDisconnected;
  };

  // The challenge text: this many characters of this alphabet.
  static constexpr size_t ChallengeLength = 32;
  static constexpr std::string_view ChallengeAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-/*_";

  // AHandler answers the peer's requests once it is accepted.
  TServerConnection(TNetRuntime& ARuntime, TOwner AOwner, THandler AHandler);

  // Adopts the accepted socket; the challenge begins.
  using TConnection::Attach;

  // Sends the stop notice (0), then ends once nothing is pending.
  void Stop() override;

  // The proven key; meaningful once the challenge has passed.
  TPublicKeyBlock PubKey() const;
  // Where the challenge stands, and when the peer last sent a frame (its
  // link's start before any); for the owner's choice of whom to close when
  // room runs out.
  bool ProbeAnswered() const { return FProbeAnswered.load(); }
  bool AnswerInCheck() const { return FAnswerInCheck.load(); }
  std::chrono::steady_clock::time_point LastHeard() const;

  // 32 characters of the alphabet from the secure random source.
  static TBytes MakeChallengeText();

 protected:
  TCodeAction OnCodeByte(uint8_t ACode) override;
  void ProcessCommand(const TResponseData&) override {}
  void DoDisconnect() override;
  void OnLinkEstablished() override;

 private:
  void SendChallenge();
  void CheckAnswer(const TBytes& AText, const TBytes& AAnswer) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  void Decide(bool APassed, const TPublicKeyBlock& AKey) EXCLUSIVE_LOCKS_REQUIRED(FRole);
  std::shared_ptr<TServerConnection> SelfServer() {
    return std::static_pointer_cast<TServerConnection>(shared_from_this());
  }

  const TOwner FOwner;
  const TStrandRole FRole{Strand()};
  // Closes the link when the challenge has not passed in time.
  asio::steady_timer FAdmission GUARDED_BY(FRole);
  // Taken under the node server's lock (GetValidators): always after it.
  mutable Mutex FPubKeyLock;
  TPublicKeyBlock FPubKey GUARDED_BY(FPubKeyLock);
  std::atomic<bool> FProbeAnswered{false};
  std::atomic<bool> FAnswerInCheck{false};
  std::atomic<std::chrono::steady_clock::rep> FLastHeard{0};
};

}  // namespace kelto
