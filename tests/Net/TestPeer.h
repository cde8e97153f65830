// A loopback stand-in for a remote node, for the peer network's tests. It
// speaks the frame format with its own small codec (so the node's codec is
// checked, not reused), over a plain blocking socket whose every read has a
// deadline, and signs with the node's own key routines.
//
//   TTestListener listener;                      // 127.0.0.1, port chosen by the system
//   ... make the node connect to listener.Port() ...
//   auto peer = listener.Accept();
//   TPeerFrame probe = peer->ReadFrame();        // throws on time-out or close
//   peer->Answer(probe, {});                     // code 1, the request's ID
//   peer->SendByte(Ping);
//
//   auto peer = TTestPeer::Connect(port);        // the other way round
//
// Also here: a connected pair of an asio socket and a peer (to attach to a
// connection under test), the log pointed at a temporary folder, waits on a
// condition with a deadline, and the process's thread count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "Core/AppLogs.h"
#include "Platform/Text.h"
#include "RefusingPort.h"
#include "TempFolder.h"

namespace kelto::testing {

using TMs = std::chrono::milliseconds;

// How many times longer the sanitizers make every step than in a plain build:
// about three with the address sanitizer, ten with the thread sanitizer.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowness = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kBuildSlowness = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kBuildSlowness = 10;
#elif __has_feature(address_sanitizer)
inline constexpr int kBuildSlowness = 3;
#else
inline constexpr int kBuildSlowness = 1;
#endif
#else
inline constexpr int kBuildSlowness = 1;
#endif

// A bound on the wait for something that must happen, given for a plain
// build: this build's share of it. Not for a time that must pass.
constexpr TMs Scaled(TMs APlain) { return APlain * kBuildSlowness; }

// The deadline of every wait unless a test gives its own: long enough for a
// loaded machine, short enough that a fault fails the test quickly.
inline constexpr TMs kPeerWait = Scaled(TMs{10000});

// The codes a client-side reader takes as one-byte frames.
inline const std::set<uint8_t> kClientOneByteCodes{0, 38, 39, 200};
// The only one a server-side reader takes so.
inline const std::set<uint8_t> kServerOneByteCodes{38};

struct TTestKey;

struct TPeerFrame {
  uint8_t Code = 0;
  int64_t ID = 0;
  TBytes Payload;
  bool OneByte = false;
};

// code | ID (8, LE) | length (4, LE) | payload.
TBytes PeerEncode(uint8_t ACode, int64_t AID, const TBytes& APayload);

class TTestPeer {
 public:
  explicit TTestPeer(int AFd);
  ~TTestPeer();
  TTestPeer(const TTestPeer&) = delete;
  TTestPeer& operator=(const TTestPeer&) = delete;

  // Connects to 127.0.0.1:APort, from the local address AFrom when given
  // (127.0.0.2 and the like are loopback too); throws std::runtime_error on
  // failure.
  static std::unique_ptr<TTestPeer> Connect(uint16_t APort, const std::string& AFrom = "");

  void Send(const TBytes& ABytes);
  void SendFrame(uint8_t ACode, int64_t AID, const TBytes& APayload);
  void SendByte(uint8_t ACode);
  // Answers ARequest with its ID (code 1 unless given).
  void Answer(const TPeerFrame& ARequest, const TBytes& APayload, uint8_t ACode = 1);

  // Exactly ASize bytes; throws std::runtime_error on time-out or close.
  TBytes ReadExact(size_t ASize, TMs ATimeout = kPeerWait);
  // The next frame; codes in AOneByte come as one byte alone.
  TPeerFrame ReadFrame(TMs ATimeout = kPeerWait, const std::set<uint8_t>& AOneByte = kClientOneByteCodes);
  // True when the other end closes (or resets) before any byte arrives and
  // within ATimeout; false when a byte comes first or time runs out.
  bool WaitClosed(TMs ATimeout = kPeerWait);
  // True when no byte arrives within AWindow and the link is still open.
  // A bounded look, for "nothing was sent" after the event that would send it.
  bool QuietFor(TMs AWindow);

  // As a peer of the node's server: answers its probe (empty) and its sign
  // challenge with AKey. Returns the challenge text. Throws on a frame other
  // than the two requests.
  TBytes AnswerChallenge(const TTestKey& AKey, TMs ATimeout = kPeerWait);
  // As an archiver checking the node: sends the probe and a sign challenge and
  // checks the node's answer. True when the signature verifies under the key
  // the node sends (and that key equals AExpectedKey when given).
  bool ChallengeNode(const TBytes& AExpectedKey = {}, TMs ATimeout = kPeerWait);

  void ShutdownSend();
  // Closes now; a reset when bytes are still unread.
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  // This end's port (the node logs the peer as 127.0.0.1:<port>).
  uint16_t LocalPort() const;

 private:
  // Bytes available before the deadline (up to AMax), or 0 on close; throws
  // on time-out.
  size_t ReadSome(uint8_t* ABuffer, size_t AMax, TMs ATimeout);
  int FFd;
};

// The port stays this listener's until it is destroyed, even once Close has
// stopped the listening: connects to it are then refused, and no other test
// running beside (each binds port 0) can be handed the port and answer them.
class TTestListener {
 public:
  // Listens on 127.0.0.1 at a port the system chooses.
  TTestListener();
  ~TTestListener();
  TTestListener(const TTestListener&) = delete;
  TTestListener& operator=(const TTestListener&) = delete;

  uint16_t Port() const { return FHold.Port(); }
  // Throws std::runtime_error when nobody connects in time.
  std::unique_ptr<TTestPeer> Accept(TMs ATimeout = kPeerWait);
  // Listens no more: every connect from now on is refused.
  void Close();

 private:
  // Holds the port after Close.
  TRefusingPort FHold;
  int FFd;
};

// An accepted asio socket on AIo (for TConnection-based objects under test)
// and the test peer at its other end.
std::pair<asio::ip::tcp::socket, std::unique_ptr<TTestPeer>> MakeLoopbackPair(asio::io_context& AIo);

// A key pair from a phrase, through the node's own key routines.
struct TTestKey {
  explicit TTestKey(const std::string& APhrase = "test peer key");
  TBytes PrivateKey;  // 32 bytes
  TBytes PublicKey;   // 65 bytes, 04 | X | Y
  // DER signature over SHA-1 of AData.
  TBytes Sign(const TBytes& AData) const;
  // The answer to a sign challenge: public key, then the signature.
  TBytes ChallengeAnswer(const TBytes& AData) const;
};

// Points the process-wide log at a temporary folder while it lives, with the
// day's cap given (or the node's).
class TLogCapture {
 public:
  struct TLine {
    std::string Marker;  // " <- ", " -> ", " -- " or " !! "
    std::string Text;    // the bytes after the marker, as written
  };
  explicit TLogCapture(int64_t ADayCap = TLog::DayCap);
  ~TLogCapture();
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  std::vector<TLine> Lines() const;
  // Lines whose text contains ANeedle.
  std::vector<TLine> LinesWith(const std::string& ANeedle) const;
  // The folder of the log files.
  std::string Folder() const { return FFolder.Path(); }

 private:
  TTempFolder FFolder;
};

// Polls ACondition until it holds (true) or the deadline passes (false).
bool WaitUntil(const std::function<bool()>& ACondition, TMs ATimeout = kPeerWait);

// Threads of this process right now.
size_t ThreadCount();

// Bytes of a text, one byte per character.
TBytes B(const std::string& AText);

}  // namespace kelto::testing
