#include "Net/NetServer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Crypto/Crypto.h"
#include "Net/NetAnswerBudget.h"
#include "Net/ServedNode.h"
#include "Platform/ByteCodec.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::B;
using testing::Echo;
using testing::ExpectServed;
using testing::Slow;
using testing::TGate;
using testing::TLogCapture;
using testing::TPeerFrame;
using testing::TServed;
using testing::TTestKey;
using testing::TTestPeer;
using testing::WaitUntil;

TEST(NodeServer, AGoodPeerIsChallengedListedAndServed) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  TServed s(rt);
  ASSERT_NE(s.Server.BoundPort(), 0);
  EXPECT_EQ(s.Server.Status(), ssStarted);
  const TTestKey key;
  auto peer = s.Connect();
  const TPeerFrame probe = peer->ReadFrame();
  EXPECT_EQ(probe.Code, Probe);
  EXPECT_TRUE(probe.Payload.empty());
  peer->Answer(probe, B("anything"));
  const TPeerFrame challenge = peer->ReadFrame();
  EXPECT_EQ(challenge.Code, SignChallenge);
  ASSERT_EQ(challenge.Payload.size(), 32u);
  for (uint8_t c : challenge.Payload)
    EXPECT_NE(TServerConnection::ChallengeAlphabet.find(char(c)), std::string_view::npos);
  peer->Answer(challenge, key.ChallengeAnswer(challenge.Payload));
  // Exactly one byte, 38.
  EXPECT_EQ(peer->ReadExact(1), TBytes{38});
  EXPECT_TRUE(WaitUntil([&] { return s.Server.ClientCount() == 1; }));
  EXPECT_EQ(s.Server.ChallengingCount(), 0u);

  ExpectServed(*peer);
  ExpectServed(*peer);
  peer->SendFrame(ValidateTxn, 44, B("txn"));
  const TPeerFrame answer = peer->ReadFrame();
  EXPECT_EQ(answer.Code, LoggedResponse);
  EXPECT_EQ(answer.ID, 44);
  EXPECT_EQ(answer.Payload, B("re:txn"));

  // The challenge's traffic lines, as any blocking request's.
  const std::string text(challenge.Payload.begin(), challenge.Payload.end());
  EXPECT_EQ(log.LinesWith("[my][99 ID " + std::to_string(probe.ID) + "]: ").size(), 1u);
  EXPECT_EQ(log.LinesWith("[my][5 ID " + std::to_string(challenge.ID) + "]: " + text).size(), 1u);
}

TEST(NodeServer, ChallengeTextsAreFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const TBytes text = TServerConnection::MakeChallengeText();
    ASSERT_EQ(text.size(), 32u);
    seen.insert(std::string(text.begin(), text.end()));
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(NodeServer, PeersThatDoNotProveTheirKeyAreDroppedSilently) {
  TNetRuntime rt(Slow());
  TServed s(rt);
  const TTestKey key;
  const struct {
    const char* name;
    std::function<void(TTestPeer&)> behave;
  } cases[] = {
      {"answer shorter than a key",
       [&](TTestPeer& p) {
         p.Answer(p.ReadFrame(), {});
         const TPeerFrame c = p.ReadFrame();
         p.Answer(c, TBytes(key.PublicKey.begin(), key.PublicKey.end() - 1));
       }},
      {"key alone, no signature",
       [&](TTestPeer& p) {
         p.Answer(p.ReadFrame(), {});
         p.Answer(p.ReadFrame(), key.PublicKey);
       }},
      {"signature over other bytes",
       [&](TTestPeer& p) {
         p.Answer(p.ReadFrame(), {});
         const TPeerFrame c = p.ReadFrame();
         TBytes answer = key.PublicKey;
         const TBytes sig = key.Sign(B("something else"));
         answer.insert(answer.end(), sig.begin(), sig.end());
         p.Answer(c, answer);
       }},
      {"someone else's key with our signature",
       [&](TTestPeer& p) {
         p.Answer(p.ReadFrame(), {});
         const TPeerFrame c = p.ReadFrame();
         TBytes answer = TTestKey("another").PublicKey;
         const TBytes sig = key.Sign(c.Payload);
         answer.insert(answer.end(), sig.begin(), sig.end());
         p.Answer(c, answer);
       }},
      {"the same key in its hybrid encoding",
       [&](TTestPeer& p) {
         p.Answer(p.ReadFrame(), {});
         const TPeerFrame c = p.ReadFrame();
         TBytes answer = key.ChallengeAnswer(c.Payload);
         answer[0] = uint8_t(6 + (key.PublicKey[64] & 1));
         // The key routines take this form as the same key...
         ASSERT_TRUE(ECDSACheckBytesSign(c.Payload, TBytes(answer.begin() + 65, answer.end()),
                                         TBytes(answer.begin(), answer.begin() + 65)));
         p.Answer(c, answer);  // ...the challenge does not.
       }},
      {"answers quietly (code 2)",
       [&](TTestPeer& p) { p.Answer(p.ReadFrame(), {}, QuietResponse); }},
      {"pings before it is accepted",
       [&](TTestPeer& p) {
         p.ReadFrame();
         p.SendByte(Ping);
       }},
      {"asks before it is accepted",
       [&](TTestPeer& p) {
         p.ReadFrame();
         p.SendFrame(SignChallenge, 1, B("sign me"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = s.Connect();
    c.behave(*peer);
    // Nothing more is sent; the link is closed.
    EXPECT_TRUE(peer->WaitClosed());
  }
  EXPECT_TRUE(WaitUntil([&] { return s.Server.ChallengingCount() == 0; }));
  EXPECT_EQ(s.Server.ClientCount(), 0u);
  // The server goes on accepting.
  auto good = s.Accepted(key);
  EXPECT_TRUE(WaitUntil([&] { return s.Server.ClientCount() == 1; }));
}

TEST(NodeServer, AKeyAlreadyListedGetsKeyInUseAndTheListedPeerStays) {
  TNetRuntime rt(Slow());
  TServed s(rt);
  const TTestKey key;
  auto first = s.Accepted(key);
  ASSERT_TRUE(WaitUntil([&] { return s.Server.ClientCount() == 1; }));
  auto second = s.Connect();
  second->AnswerChallenge(key);
  // Exactly one byte, 200, then the close.
  EXPECT_EQ(second->ReadExact(1), TBytes{200});
  EXPECT_TRUE(second->WaitClosed());
  ExpectServed(*first);
  EXPECT_EQ(s.Server.ClientCount(), 1u);
  // Another key is welcome.
  auto third = s.Accepted(TTestKey("third"));
  EXPECT_TRUE(WaitUntil([&] { return s.Server.ClientCount() == 2; }));
}

TEST(NodeServer, SilentOrVanishingPeersHoldUpNobody) {
  TNetTimeouts t = Slow();
  t.Receive = 1000ms;
  TNetRuntime rt(t);
  TServed s(rt);
  auto silent = s.Connect();
  auto vanishing = s.Connect();
  vanishing->ReadFrame();
  vanishing->Close();
  // Meanwhile another peer is challenged and accepted.
  auto good = s.Accepted(TTestKey());
  silent->ReadFrame();  // the probe, never answered
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return s.Server.ChallengingCount() == 0; }));
}

TEST(NodeServer, AnUnansweredProbeStillLeadsToTheChallenge) {
  TNetTimeouts t = Slow();
  t.Request = 1000ms;
  TNetRuntime rt(t);
  TServed s(rt);
  const TTestKey key;
  auto peer = s.Connect();
  const TPeerFrame probe = peer->ReadFrame();
  EXPECT_EQ(probe.Code, Probe);
  const TPeerFrame challenge = peer->ReadFrame();  // after the probe's time-out
  EXPECT_EQ(challenge.Code, SignChallenge);
  peer->Answer(challenge, key.ChallengeAnswer(challenge.Payload));
  EXPECT_EQ(peer->ReadExact(1), TBytes{38});
}

// Answers record-range requests with ASize bytes (the start index is the
// request's payload, echoed in front), others as Echo does; counts the
// range requests handled per start index's thousand, and the others.
struct TRangeServer {
  explicit TRangeServer(size_t ASize) : Size(ASize) {}
  TConnection::THandler Handler() {
    return [this](const TResponseData& r, TConnection* c) {
      if (!IsRecordRangeCode(r.RequestData.Code)) {
        MutexLock l(Lock);
        ++Others;
        return Echo(r, c);
      }
      const uint64_t start = GetLE<uint64_t>(r.Data.data());
      TBytes answer(Size, 'r');
      PutLE<uint64_t>(answer.data(), start);
      MutexLock l(Lock);
      ++Handled[start / 1000];
      return answer;
    };
  }
  int OthersHandled() const {
    MutexLock l(Lock);
    return Others;
  }
  int HandledOf(uint64_t AThousand) const {
    MutexLock l(Lock);
    auto it = Handled.find(AThousand);
    return it == Handled.end() ? 0 : it->second;
  }
  const size_t Size;
  mutable Mutex Lock;
  std::map<uint64_t, int> Handled GUARDED_BY(Lock);
  int Others GUARDED_BY(Lock) = 0;
};

void AskRanges(TTestPeer& peer, uint64_t first, int count) {
  for (int i = 0; i < count; ++i) {
    TBytes index(8);
    PutLE<uint64_t>(index.data(), first + uint64_t(i));
    peer.SendFrame(GetTxnBlocks, int64_t(first) + i, index);
  }
}

// Reads the count answers of AskRanges (handled side by side, they may come
// in any order).
void ReadRanges(TTestPeer& peer, uint64_t first, int count, size_t size) {
  std::set<int64_t> ids;
  for (int i = 0; i < count; ++i) {
    const TPeerFrame f = peer.ReadFrame();
    ASSERT_EQ(f.Code, QuietResponse);
    ASSERT_EQ(f.Payload.size(), size);
    EXPECT_EQ(GetLE<uint64_t>(f.Payload.data()), uint64_t(f.ID));
    ids.insert(f.ID);
  }
  EXPECT_EQ(ids.size(), size_t(count));
  EXPECT_EQ(*ids.begin(), int64_t(first));
  EXPECT_EQ(*ids.rbegin(), int64_t(first) + count - 1);
}

TEST(NodeServer, APingFloodLeavesOnePendingPong) {
  // An answer far larger than the sockets hold keeps the link's queue busy.
  constexpr size_t kAnswer = 32 * 1024 * 1024;
  TNetRuntime rt(Slow());
  TRangeServer ranges(kAnswer);
  TServed s(rt, ranges.Handler());
  auto peer = s.Accepted(TTestKey());
  AskRanges(*peer, 1000, 1);
  // Its head has come: the rest waits in the queue.
  const TBytes head = peer->ReadExact(13);
  ASSERT_EQ(head[0], QuietResponse);
  EXPECT_EQ(GetLE<int64_t>(head.data() + 1), 1000);
  ASSERT_EQ(GetLE<uint32_t>(head.data() + 9), kAnswer);
  // Each pong queued alone would cost the node over a hundred bytes: a flood
  // long enough would take the queue past its cap. Enough pings that a pong
  // each shows, few enough for the slowest build on a busy machine.
  constexpr size_t kPings = 20 * 1000;
  peer->Send(TBytes(kPings, Ping));
  // Frames are read in order: once this one is handled, every ping before it
  // has been answered, while the peer has read nothing more.
  peer->SendFrame(ValidateTxn, 77, B("last"));
  ASSERT_TRUE(WaitUntil([&] { return ranges.OthersHandled() == 1; }, 60s));
  EXPECT_EQ(peer->ReadExact(kAnswer).size(), kAnswer);
  size_t pongs = 0;
  for (;;) {
    const TPeerFrame f = peer->ReadFrame();
    if (!f.OneByte) {
      EXPECT_EQ(f.ID, 77);
      break;
    }
    ASSERT_EQ(f.Code, Pong);
    ++pongs;
  }
  EXPECT_EQ(pongs, 1u);
  // The link goes on; a ping now gets its own pong.
  ExpectServed(*peer);
  EXPECT_TRUE(peer->QuietFor(50ms));
}

TEST(NodeServer, PeersThatDoNotReadTheirAnswersAreNotReadEither) {
  // Larger than the sockets' buffers hold, so at most one goes there whole.
  constexpr size_t kAnswer = 6 * 1024 * 1024;
  constexpr int kAsked = 16;
  constexpr size_t kLinkBound = TConnection::MaxRangeAnswersOwedPerLink;
  TNetTimeouts t = Slow();
  t.UnsentAnswers = kLinkBound + 2;  // the process owes at most a few more than one link
  TNetRuntime rt(t);
  TRangeServer ranges(kAnswer);
  TServed s(rt, ranges.Handler());
  auto a = s.Accepted(TTestKey("a"));
  auto b = s.Accepted(TTestKey("b"));
  auto reader = s.Accepted(TTestKey("reader"));

  // One link: reading stops at its bound of answers owed (a whole answer or
  // so may have gone into the sockets).
  AskRanges(*a, 1000, kAsked);
  ASSERT_TRUE(WaitUntil([&] { return ranges.HandledOf(1) >= int(kLinkBound); }));
  EXPECT_FALSE(WaitUntil([&] { return ranges.HandledOf(1) > int(kLinkBound) + 2; }, 300ms));
  // Every link: the process owes its bound, so the next slow link is read
  // one request at a time, no further.
  AskRanges(*b, 2000, kAsked);
  ASSERT_TRUE(WaitUntil([&] { return ranges.HandledOf(2) >= 1; }));
  EXPECT_FALSE(WaitUntil([&] { return ranges.HandledOf(2) > 3; }, 300ms));
  // A peer that takes its answers is still served meanwhile.
  for (int i = 0; i < 3; ++i) {
    AskRanges(*reader, 3000 + uint64_t(i), 1);
    ReadRanges(*reader, 3000 + uint64_t(i), 1, kAnswer);
  }
  // Reading resumes as the answers go out: everything asked is answered.
  ReadRanges(*a, 1000, kAsked, kAnswer);
  ReadRanges(*b, 2000, kAsked, kAnswer);
  EXPECT_EQ(ranges.HandledOf(1), kAsked);
  EXPECT_EQ(ranges.HandledOf(2), kAsked);
  EXPECT_TRUE(WaitUntil([&] { return TAnswerBudget::Get().InUse() == 0; }));
  // A peer that leaves without its answers leaves nothing owed.
  auto leaver = s.Accepted(TTestKey("leaver"));
  AskRanges(*leaver, 4000, kAsked);
  ASSERT_TRUE(WaitUntil([&] { return ranges.HandledOf(4) >= int(kLinkBound); }));
  EXPECT_GT(TAnswerBudget::Get().InUse(), 0u);
  leaver->Close();
  EXPECT_TRUE(WaitUntil([&] { return TAnswerBudget::Get().InUse() == 0; }));
}

// Acceptance costs a stranger nothing, so an accepted peer is held to the
// bound of a stranger: no frame of a peer makes the node hold more than a
// small payload's memory.
TEST(NodeServer, AFrameOverTheSmallBoundClosesItsLinkOnItsHeadBeforeAcceptanceAndAfter) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  TServed s(rt);
  const TTestKey key;
  // A head announcing ALength bytes, then what a peer may send of it before
  // the node closes the link.
  const auto announce = [](TTestPeer& peer, uint8_t code, int64_t id, uint32_t length, size_t sent) {
    TBytes head = testing::PeerEncode(code, id, {});
    PutLE<uint32_t>(head.data() + 9, length);
    peer.Send(head);
    try {
      peer.Send(TBytes(sent, 'z'));
    } catch (const std::runtime_error&) {
      // Closed by the node meanwhile.
    }
  };
  {
    SCOPED_TRACE("not accepted, 64 MiB announced");
    auto peer = s.Connect();
    announce(*peer, LoggedResponse, peer->ReadFrame().ID, MaxFramePayload, 0);
    EXPECT_TRUE(peer->WaitClosed());
  }
  {
    SCOPED_TRACE("not accepted, one byte over the bound");
    auto peer = s.Connect();
    peer->Answer(peer->ReadFrame(), TBytes(TNetLink::MaxSmallPayload + 1, 'x'));
    EXPECT_TRUE(peer->WaitClosed());
  }
  {
    SCOPED_TRACE("at the bound the challenge goes on, and an accepted peer's request is answered");
    auto peer = s.Connect();
    peer->Answer(peer->ReadFrame(), TBytes(TNetLink::MaxSmallPayload, 'x'));
    const TPeerFrame challenge = peer->ReadFrame();
    ASSERT_EQ(challenge.Code, SignChallenge);
    peer->Answer(challenge, key.ChallengeAnswer(challenge.Payload));
    EXPECT_EQ(peer->ReadExact(1), TBytes{38});
    const TBytes most(TNetLink::MaxSmallPayload - 3, 'y');
    peer->SendFrame(ValidateTxn, 5, most);
    EXPECT_EQ(peer->ReadFrame().Payload.size(), most.size() + 3);  // "re:" and the payload
  }
  const struct {
    const char* name;
    uint8_t code;
    uint32_t length;
    size_t sent;
  } accepted[] = {
      {"accepted, one byte over the bound", ValidateTxn, TNetLink::MaxSmallPayload + 1,
       TNetLink::MaxSmallPayload + 1},
      {"accepted, 64 MiB announced and a quarter of it sent", GetTxnBlocks, MaxFramePayload,
       MaxFramePayload / 4 + 1},
      {"accepted, a large answer to nothing", QuietResponse, MaxFramePayload, 0},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    const std::string refused = "frame of " + std::to_string(c.length) + " bytes refused";
    const size_t before = log.LinesWith(refused).size();
    auto peer = s.Accepted(TTestKey(c.name));
    ExpectServed(*peer);
    announce(*peer, c.code, 9, c.length, c.sent);
    EXPECT_TRUE(peer->WaitClosed());
    // Refused on its head: nothing was read into memory for it.
    EXPECT_EQ(log.LinesWith(refused).size(), before + 1);
    EXPECT_EQ(TNetLink::PayloadsInAll().Room, 0u);
  }
}

TEST(NodeServer, StopSendsTheStopNoticeAndEndsEveryLink) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  TServed s(rt);
  auto a = s.Accepted(TTestKey("a"));
  auto b = s.Accepted(TTestKey("b"));
  auto challenged = s.Connect();
  challenged->ReadFrame();
  ASSERT_TRUE(WaitUntil([&] { return s.Server.ClientCount() == 2; }));
  s.Server.Stop();
  EXPECT_EQ(s.Server.Status(), ssStoped);
  for (auto* p : {a.get(), b.get()}) {
    EXPECT_EQ(p->ReadExact(1), TBytes{0});
    EXPECT_TRUE(p->WaitClosed());
  }
  EXPECT_TRUE(challenged->WaitClosed());
  EXPECT_TRUE(log.LinesWith("Server shutdown timeout").empty());
  EXPECT_THROW(TTestPeer::Connect(s.Server.BoundPort()), std::runtime_error);
  // A second stop does nothing; the server can start again.
  s.Server.Stop();
  s.Server.Start("127.0.0.1", 0);
  auto again = s.Accepted(TTestKey("a"));
}

TEST(NodeServer, StopWithoutPeersEndsAtOnce) {
  TLogCapture log;
  TNetTimeouts t = Slow();
  t.StopWait = 30s;
  TNetRuntime rt(t);
  TServed s(rt);
  const auto start = std::chrono::steady_clock::now();
  s.Server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(log.LinesWith("Server shutdown timeout").empty());
}

TEST(NodeServer, StopWaitsForUnansweredRequestsThenGivesUp) {
  TLogCapture log;
  TNetTimeouts t = Slow();
  t.StopWait = 300ms;
  TNetRuntime rt(t);
  TGate gate;
  TServed s(rt, [&](const TResponseData& r, TConnection*) {
    gate.Pass();
    return Echo(r, nullptr);
  });
  auto peer = s.Accepted(TTestKey());
  peer->SendFrame(ValidateTxn, 7, B("txn"));
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
  s.Server.Stop();
  EXPECT_EQ(log.LinesWith("Server shutdown timeout").size(), 1u);
  EXPECT_EQ(log.LinesWith("Server shutdown timeout")[0].Marker, " !! ");
  EXPECT_EQ(s.Server.Status(), ssStoped);
  // The peer got the notice, and its answer still comes before the close.
  EXPECT_EQ(peer->ReadExact(1), TBytes{0});
  gate.Open();
  EXPECT_EQ(peer->ReadFrame().ID, 7);
  EXPECT_TRUE(peer->WaitClosed());
}

TEST(NodeServer, AnAcceptErrorDoesNotStopTheServer) {
  TNetRuntime rt(Slow());
  TServed s(rt);
  // Leave this process exactly one free descriptor: the peer's own socket
  // takes it, and the server's accept fails for want of one.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(lowest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::unique_ptr<TTestPeer> peer;
  bool failed = false;
  try {
    peer = s.Connect();
    failed = WaitUntil([&] { return s.Server.AcceptErrors() > 0; });
  } catch (...) {
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(failed);
  EXPECT_EQ(s.Server.Status(), ssStarted);
  // Once descriptors are there again, the waiting peer is taken and challenged.
  peer->AnswerChallenge(TTestKey());
  EXPECT_EQ(peer->ReadExact(1), TBytes{38});
  auto next = s.Accepted(TTestKey("next"));
}

TEST(NodeServer, StartAndStopOnlyInTheirStates) {
  TNetRuntime rt(Slow());
  TNodeServer server(rt, &Echo);
  server.Stop();  // not started: nothing
  EXPECT_EQ(server.Status(), ssStoped);
  for (const char* host : {"0x7f.0.0.1", " 127.0.0.1", "localhost", ""}) {
    SCOPED_TRACE(host);
    EXPECT_THROW(server.Start(host, 0), ESocketError);
    EXPECT_EQ(server.Status(), ssStoped);
  }
  server.Start("127.0.0.1", 0);
  const uint16_t port = server.BoundPort();
  server.Start("127.0.0.1", 0);  // started: nothing
  EXPECT_EQ(server.BoundPort(), port);
  // A port already taken.
  TNodeServer other(rt, &Echo);
  EXPECT_THROW(other.Start("127.0.0.1", port), ESocketError);
  EXPECT_EQ(other.Status(), ssStoped);
}

TEST(NodeServer, ValidatorsAreThreeStakedListedPeers) {
  testing::TTempFolder dir;
  SetProgramPath((dir.Path() + "kelto").c_str());
  InitChainData();
  TNetRuntime rt(Slow());
  std::vector<TTestKey> keys;
  for (int i = 0; i < 6; ++i) keys.emplace_back("validator " + std::to_string(i));
  auto stake = [&](const TTestKey& k, uint64_t amount) {
    DataCache->UpdateCache(TPubKeyToAddress::Address(TPublicKeyBlock::FromBytes(k.PublicKey)), cdnIncStakeSum, amount,
                           0);
  };
  const TPublicKeyBlock excluded = TPublicKeyBlock::FromBytes(keys[5].PublicKey);
  const struct {
    const char* name;
    int staked;  // of keys 0..4, the first this many stake enough
    size_t expected;
  } cases[] = {{"two", 2, 0}, {"three", 3, 3}, {"five", 5, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TServed s(rt);
    std::vector<std::unique_ptr<TTestPeer>> peers;
    for (int i = 0; i <= 5; ++i) peers.push_back(s.Accepted(keys[i]));
    ASSERT_TRUE(WaitUntil([&] { return s.Server.ClientCount() == 6; }));
    for (int i = 0; i < 6; ++i) {
      // Reset each stake to exactly what this case wants.
      const auto address = TPubKeyToAddress::Address(TPublicKeyBlock::FromBytes(keys[i].PublicKey));
      const uint64_t have = DataCache->GetStakeBalance(address);
      const uint64_t want = (i < c.staked || i == 5) ? TNodeServer::ValidatorStake : TNodeServer::ValidatorStake - 1;
      if (want > have) stake(keys[i], want - have);
      if (want < have) DataCache->UpdateCache(address, cdnDecStakeSum, have - want, 0);
    }
    const auto validators = s.Server.GetValidators(excluded);
    EXPECT_EQ(validators.size(), c.expected);
    std::set<std::string> distinct;
    for (const auto& v : validators) {
      const TBytes k = v->PubKey().ToBytes();
      distinct.insert(std::string(k.begin(), k.end()));
      bool qualifies = false;
      for (int i = 0; i < c.staked; ++i) qualifies |= k == keys[i].PublicKey;
      EXPECT_TRUE(qualifies);
    }
    EXPECT_EQ(distinct.size(), validators.size());
  }
}

}  // namespace
}  // namespace kelto
