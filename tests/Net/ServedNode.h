// The peer network's tests and fuzzing share this set-up: time-outs that
// never fire by accident, however slow the build, a node server on loopback
// at a port of the system's choice, and peers that connect to it, pass the
// challenge and check they are still served. Failures raise
// std::runtime_error (as TTestPeer's reads do), so it serves without gtest.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "Net/NetServer.h"
#include "Net/ProbeConnection.h"
#include "Net/TestPeer.h"

namespace kelto::testing {

// Long enough never to fire by accident; tests that need one to fire shrink
// it. A blocking request is bounded more tightly: a link's end that forgets to
// wake its caller then fails the test within seconds (the caller gets the
// time-out answer instead of ESocketError), not after a minute.
inline TNetTimeouts Slow() {
  using namespace std::chrono_literals;
  TNetTimeouts t;
  t.Receive = 60s;
  t.Request = Scaled(5s);
  t.Handler = 60s;
  t.GracefulClose = 2s;
  return t;
}

// A server listening on 127.0.0.1 at a port of the system's choice.
struct TServed {
  explicit TServed(TNetRuntime& rt, TConnection::THandler handler = &Echo) : Server(rt, std::move(handler)) {
    Server.Start("127.0.0.1", 0);
  }
  // From 127.0.0.1, or from another loopback address.
  std::unique_ptr<TTestPeer> Connect(const std::string& from = "") {
    return TTestPeer::Connect(Server.BoundPort(), from);
  }
  // A peer that has passed the challenge and been listed (the server's Ping);
  // one turned away raises.
  std::unique_ptr<TTestPeer> Accepted(const TTestKey& key, const std::string& from = "", TMs wait = kPeerWait) {
    auto peer = Connect(from);
    peer->AnswerChallenge(key, wait);
    if (peer->ReadExact(1, wait) != TBytes{Ping}) throw std::runtime_error("the peer was not listed");
    return peer;
  }
  TNodeServer Server;
};

// The peer is still served: a ping gets its pong.
inline void ExpectServed(TTestPeer& peer) {
  peer.SendByte(Ping);
  if (peer.ReadExact(1) != TBytes{Pong}) throw std::runtime_error("no pong to a ping");
}

}  // namespace kelto::testing
