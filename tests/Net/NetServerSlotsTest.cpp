// Who gets the node server's slots: strangers cannot hold them, honest peers
// behind one address are not turned away while there is room, and one
// address cannot take them all.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <vector>

#include "Net/NetServer.h"
#include "Net/NetServerSlots.h"
#include "Net/ServedNode.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ExpectServed;
using testing::Slow;
using testing::TLogCapture;
using testing::TServed;
using testing::TTestKey;
using testing::TTestPeer;
using testing::WaitUntil;

using TPeers = std::vector<std::unique_ptr<TTestPeer>>;

// Peers that connect and stay silent once they have their probe (so each is
// in its challenge when the next comes).
void ConnectSilent(TServed& s, TPeers& into, size_t count, const std::string& from = "") {
  for (size_t i = 0; i < count; ++i) {
    into.push_back(s.Connect(from));
    into.back()->ReadFrame();
  }
}

// A peer that answers its probe, then leaves the challenge unanswered.
std::unique_ptr<TTestPeer> AnswersTheProbeOnly(TServed& s, const std::string& from = "") {
  auto peer = s.Connect(from);
  peer->Answer(peer->ReadFrame(), {});
  EXPECT_EQ(peer->ReadFrame().Code, SignChallenge);
  return peer;
}

TEST(NodeServer, StrangersCannotHoldTheChallengeSlots) {
  {
    SCOPED_TRACE("the admission time runs from the connect, whatever the peer sends");
    TNetTimeouts t = Slow();
    t.Admission = 300ms;
    TNetRuntime rt(t);
    TServed s(rt);
    auto good = s.Accepted(TTestKey());
    auto silent = s.Connect();
    auto probeOnly = AnswersTheProbeOnly(s);
    silent->ReadFrame();
    EXPECT_TRUE(silent->WaitClosed(5s));
    EXPECT_TRUE(probeOnly->WaitClosed(5s));
    EXPECT_TRUE(WaitUntil([&] { return s.Server.ChallengingCount() == 0; }));
    // A peer that passed in time keeps its link.
    ExpectServed(*good);
    EXPECT_EQ(s.Server.ClientCount(), 1u);
  }
  {
    SCOPED_TRACE("every slot taken: the longest waiting of the address holding the most makes room");
    TNetTimeouts t = Slow();
    t.Admission = 600s;
    t.ProbeAnswer = 600s;  // no probe falls overdue meanwhile
    TNetRuntime rt(t);
    TServed s(rt);
    constexpr size_t kOther = 20;
    TPeers other, many;
    ConnectSilent(s, other, kOther, "127.0.0.2");  // waiting longest of all
    auto probeOnly = AnswersTheProbeOnly(s);       // the longest waiting of 127.0.0.1
    ConnectSilent(s, many, TNodeServer::MaxChallenging - kOther - 1);
    ASSERT_EQ(s.Server.ChallengingCount(), TNodeServer::MaxChallenging);
    // A newcomer of the same address passes over the one that answered.
    auto good = s.Accepted(TTestKey("good"));
    EXPECT_TRUE(many.front()->WaitClosed());
    EXPECT_TRUE(probeOnly->QuietFor(50ms));
    EXPECT_TRUE(other.front()->QuietFor(50ms));
    EXPECT_TRUE(many[1]->QuietFor(50ms));
    // Full again; a newcomer of another address takes the longest waiting.
    ConnectSilent(s, many, 1);
    ASSERT_EQ(s.Server.ChallengingCount(), TNodeServer::MaxChallenging);
    auto third = s.Accepted(TTestKey("third"), "127.0.0.3");
    EXPECT_TRUE(probeOnly->WaitClosed());
    EXPECT_TRUE(other.front()->QuietFor(50ms));
    EXPECT_TRUE(many[1]->QuietFor(50ms));
    EXPECT_EQ(s.Server.ClientCount(), 2u);
    EXPECT_TRUE(WaitUntil([&] { return s.Server.ChallengingCount() == TNodeServer::MaxChallenging - 1; }));
  }
}

TEST(NodeServer, PeersBehindOneAddressAreAllLetIn) {
  TNetTimeouts t = Slow();
  t.Admission = 600s;
  {
    SCOPED_TRACE("a burst of handshakes, all at once");
    t.ProbeAnswer = 600s;  // however long the answers take here
    TNetRuntime rt(t);
    TServed s(rt);
    constexpr size_t kBurst = 16;
    TPeers burst;
    for (size_t i = 0; i < kBurst; ++i) burst.push_back(s.Connect());
    std::vector<testing::TPeerFrame> probes;
    for (auto& p : burst) probes.push_back(p->ReadFrame());
    ASSERT_EQ(s.Server.ChallengingCount(), kBurst);
    for (size_t i = 0; i < kBurst; ++i) burst[i]->Answer(probes[i], {});
    for (size_t i = 0; i < kBurst; ++i) {
      const testing::TPeerFrame challenge = burst[i]->ReadFrame();
      ASSERT_EQ(challenge.Code, SignChallenge);
      burst[i]->Answer(challenge, TTestKey("burst " + std::to_string(i)).ChallengeAnswer(challenge.Payload));
    }
    for (auto& p : burst) EXPECT_EQ(p->ReadExact(1), TBytes{38});
    EXPECT_TRUE(WaitUntil([&] { return s.Server.ClientCount() == kBurst; }));
  }
  {
    SCOPED_TRACE("silent sockets of one address shrink to its share; a genuine peer is let in at once");
    t.ProbeAnswer = 300ms;
    TNetRuntime rt(t);
    TServed s(rt);
    auto listed = s.Accepted(TTestKey("listed"));
    auto probeOnly = AnswersTheProbeOnly(s);
    TPeers elsewhere;
    ConnectSilent(s, elsewhere, 1, "127.0.0.2");
    TPeers silent;
    ConnectSilent(s, silent, TNodeServer::MaxChallenging - 2);
    auto good = s.Accepted(TTestKey("good"));
    const size_t share = rt.Timeouts().ChallengingPerAddress;
    EXPECT_TRUE(WaitUntil([&] { return s.Server.ChallengingCount() == share + 2; }));
    // The longest waiting went; the newest stay, and so do the one that
    // answered and the other address's.
    EXPECT_TRUE(silent.front()->WaitClosed());
    EXPECT_TRUE(silent[silent.size() - share - 1]->WaitClosed());
    EXPECT_TRUE(silent[silent.size() - share]->QuietFor(50ms));
    EXPECT_TRUE(silent.back()->QuietFor(50ms));
    EXPECT_TRUE(probeOnly->QuietFor(50ms));
    EXPECT_TRUE(elsewhere.front()->QuietFor(50ms));
    EXPECT_EQ(s.Server.ClientCount(), 2u);
  }
}

TEST(NodeServer, OneAddressCannotTakeEveryListedSlot) {
  rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_cur, 3u);
  TLogCapture log;
  TNetTimeouts t = Slow();
  t.DescriptorReserve = size_t(limit.rlim_cur) - 3;  // room for three listed peers
  TNetRuntime rt(t);
  TServed s(rt);
  auto a = s.Accepted(TTestKey("a"));
  auto b = s.Accepted(TTestKey("b"));
  auto c = s.Accepted(TTestKey("c"));
  ExpectServed(*a);  // so b has been idle longest
  ASSERT_TRUE(WaitUntil([&] { return s.Server.ClientCount() == 3; }));

  // Every slot is taken, yet a newcomer of another address is challenged,
  // and once it passes it takes the slot of b.
  auto fromTwo = s.Accepted(TTestKey("two"), "127.0.0.2");
  EXPECT_TRUE(b->WaitClosed());
  ExpectServed(*fromTwo);
  ExpectServed(*c);
  ExpectServed(*a);  // c is now idle longest of 127.0.0.1, fromTwo of all
  EXPECT_EQ(s.Server.ClientCount(), 3u);

  // Of the address holding the most, a newcomer passes and is closed.
  auto same = s.Connect();
  same->AnswerChallenge(TTestKey("same"));
  EXPECT_TRUE(same->WaitClosed());  // no 38 first

  // A third address takes the longest idle link of the largest holder.
  auto fromThree = s.Accepted(TTestKey("three"), "127.0.0.3");
  EXPECT_TRUE(c->WaitClosed());
  ExpectServed(*fromTwo);
  ExpectServed(*a);
  ExpectServed(*fromThree);
  EXPECT_EQ(s.Server.ClientCount(), 3u);

  // Said in the log once, with the addresses.
  const auto lines = log.LinesWith("Peer slots full: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Marker, " !! ");
  EXPECT_NE(lines[0].Text.find("<127.0.0.2:"), std::string::npos) << lines[0].Text;
  EXPECT_NE(lines[0].Text.find("<127.0.0.1:" + std::to_string(b->LocalPort()) + ">"), std::string::npos)
      << lines[0].Text;
}

// The room beside the listed peers bounds the challenge slots.
TEST(ServerSlots, ChallengesTakeOnlyTheRoomBesideTheListedPeers) {
  TNetRuntime rt(Slow());
  TServerSlots slots(TNodeServer::MaxChallenging, 8, 1000ms);
  slots.SetRoom(1, 3);
  auto make = [&] { return std::make_shared<TServerConnection>(rt, TServerConnection::TOwner{}, &testing::Echo); };
  const auto now = TServerSlots::TClock::now();
  TServerSlots::TConnPtr gaveWay;
  auto listed = make();
  ASSERT_TRUE(slots.Admit(listed, "10.0.0.1", now, gaveWay));
  EXPECT_EQ(slots.List(*listed).Verdict, TServerConnection::TCheckVerdict::Listed);
  // Two slots are left for challenges.
  auto first = make(), second = make(), third = make();
  EXPECT_TRUE(slots.Admit(first, "10.0.0.2", now, gaveWay));
  EXPECT_TRUE(slots.Admit(second, "10.0.0.3", now, gaveWay));
  EXPECT_FALSE(gaveWay);
  EXPECT_TRUE(slots.Admit(third, "10.0.0.4", now, gaveWay));
  EXPECT_EQ(gaveWay, first);
  EXPECT_EQ(slots.Challenging().size(), 2u);
}

}  // namespace
}  // namespace kelto
