// The node server's frame reader over any bytes a peer may send: the real
// TNodeServer, started once per process on 127.0.0.1 at a port of the
// system's choice, gets each input over loopback connections, as a remote
// node would send it. Each connection writes its bytes, shuts its sending side
// and reads until the node closes (or a short deadline passes).
//
// Input: one byte of flags, two bytes (little-endian) giving the length of the
// first connection's bytes, those bytes, then the second connection's bytes
// (none when the input ends first). Flags:
//   1  the first connection passes the key challenge before its bytes, so they
//      reach an accepted peer's reader and the command handler;
//   2  the second connection does too, with a key of its own;
//   4  ... or with the first one's key (which the node may hold as in use);
//   8  the first connection answers the node's probe, then its sign challenge
//      with the first connection's bytes as the answer (a key, then a
//      signature), so they reach the node's check of a peer's key.
// Without a flag a connection's bytes are the first it sends: a peer that has
// not proven its key.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Crypto/Crypto.h"
#include "Net/NetCommandHandler.h"
#include "Net/NetRuntime.h"
#include "Net/ServedNode.h"
#include "Net/TestPeer.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"

namespace {

using namespace std::chrono_literals;
using kelto::TBytes;
using kelto::testing::TServed;
using kelto::testing::TTestKey;
using kelto::testing::TTestPeer;
using TClock = std::chrono::steady_clock;

constexpr uint8_t kFirstAccepted = 1;
constexpr uint8_t kSecondAccepted = 2;
constexpr uint8_t kSecondSameKey = 4;
constexpr uint8_t kFirstAnswersChallenge = 8;

// How long the node has to close a link after its peer stopped sending.
constexpr auto kCloseWait = 2000ms;

kelto::TNetTimeouts FuzzTimeouts() {
  kelto::TNetTimeouts t;
  // Short enough that a frame the input leaves unfinished cannot hold a link
  // beyond the close wait.
  t.Receive = 500ms;
  t.Request = 1000ms;
  t.Handler = 1000ms;
  t.StopWait = 2000ms;
  t.GracefulClose = 200ms;
  return t;
}

// The node as the peer network's tests set it up: chain files (empty) and log
// in a folder of their own. Made once; its members end in reverse order, the
// server first, at the process's exit.
struct TNode {
  TNode() {
    kelto::SetProgramPath((Folder.Path() + "kelto").c_str());
    kelto::InitCrypto();
    kelto::InitChainData();
  }
  kelto::testing::TTempFolder Folder;
  kelto::testing::TLogCapture Log;
  kelto::TNetRuntime Runtime{FuzzTimeouts()};
  TServed Served{Runtime, &kelto::TCommandHandler::ProcessCommand};
  const TTestKey FirstKey{"fuzz peer one"};
  const TTestKey SecondKey{"fuzz peer two"};
};

TNode& Node() {
  static TNode node;
  return node;
}

// A connection, after the challenge when AKey is given; null when the node
// did not accept it (a key in use, for one).
std::unique_ptr<TTestPeer> Open(const TTestKey* AKey) {
  try {
    return AKey ? Node().Served.Accepted(*AKey, "", kCloseWait) : Node().Served.Connect();
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// A connection that answers the probe, then the sign challenge with AAnswer;
// null when the node did not get that far.
std::unique_ptr<TTestPeer> OpenAnswering(const TBytes& AAnswer) {
  try {
    auto peer = Node().Served.Connect();
    const auto probe = peer->ReadFrame(kCloseWait);
    peer->Answer(probe, {});
    const auto challenge = peer->ReadFrame(kCloseWait);
    peer->Answer(challenge, AAnswer);
    peer->ShutdownSend();
    return peer;
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

void Send(TTestPeer* APeer, const uint8_t* AData, size_t ASize) {
  if (!APeer) return;
  try {
    APeer->Send(TBytes(AData, AData + ASize));
  } catch (const std::runtime_error&) {
    // The node closed first.
  }
  APeer->ShutdownSend();
}

void DrainUntilClosed(TTestPeer* APeer, TClock::time_point ADeadline) {
  if (!APeer) return;
  try {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now());
      APeer->ReadExact(1 << 16, std::max(left, std::chrono::milliseconds(0)));
    }
  } catch (const std::runtime_error&) {
    // Closed, or the deadline passed.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A write to a link the node has closed must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  Node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  const uint8_t flags = AData[0];
  const uint8_t* rest = AData + 1;
  size_t restSize = ASize - 1;
  size_t firstSize = restSize;
  if (restSize >= 2) {
    firstSize = std::min<size_t>(rest[0] | (rest[1] << 8), restSize - 2);
    rest += 2;
    restSize -= 2;
  }
  TNode& node = Node();
  std::unique_ptr<TTestPeer> first;
  if (flags & kFirstAnswersChallenge)
    first = OpenAnswering(TBytes(rest, rest + firstSize));
  else
    first = Open(flags & kFirstAccepted ? &node.FirstKey : nullptr);
  std::unique_ptr<TTestPeer> second;
  if (restSize > firstSize) {
    const TTestKey* key = nullptr;
    if (flags & kSecondSameKey)
      key = &node.FirstKey;
    else if (flags & kSecondAccepted)
      key = &node.SecondKey;
    second = Open(key);
  }
  if (!(flags & kFirstAnswersChallenge)) Send(first.get(), rest, firstSize);
  Send(second.get(), rest + firstSize, restSize - firstSize);
  const auto deadline = TClock::now() + kCloseWait;
  DrainUntilClosed(first.get(), deadline);
  DrainUntilClosed(second.get(), deadline);
  return 0;
}
