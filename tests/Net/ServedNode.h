// A node server on loopback for the server's tests: generous time-outs, a
// port of the system's choice, and peers that connect, pass the challenge and
// check they are still served.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Net/NetServer.h"
#include "Net/ProbeConnection.h"
#include "Net/TestPeer.h"

namespace kelto::testing {

inline TNetTimeouts Slow() {
  using namespace std::chrono_literals;
  TNetTimeouts t;
  t.Receive = 60s;
  t.Request = 60s;
  t.Handler = 60s;
  t.StopWait = 5s;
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
  // A peer that has passed the challenge and been listed.
  std::unique_ptr<TTestPeer> Accepted(const TTestKey& key, const std::string& from = "") {
    auto peer = Connect(from);
    peer->AnswerChallenge(key);
    EXPECT_EQ(peer->ReadExact(1), TBytes{38});
    return peer;
  }
  TNodeServer Server;
};

// The peer is still served: a ping gets its pong.
inline void ExpectServed(TTestPeer& peer) {
  peer.SendByte(Ping);
  EXPECT_EQ(peer.ReadExact(1), TBytes{39});
}

}  // namespace kelto::testing
