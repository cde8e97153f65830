#include "Net/NetConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "Core/AppLogs.h"
#include "Net/NetClientConnection.h"
#include "Net/NetConnect.h"
#include "Net/NetFrame.h"
#include "Net/NetRuntime.h"
#include "Net/NetStrand.h"
#include "Net/ProbeConnection.h"
#include "Net/ServedNode.h"
#include "Net/TestPeer.h"
#include "Platform/Exceptions.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::B;
using testing::Echo;
using testing::kClientOneByteCodes;
using testing::kServerOneByteCodes;
using testing::MakeLoopbackPair;
using testing::Slow;
using testing::TGate;
using testing::TLogCapture;
using testing::TPeerFrame;
using testing::TProbeConnection;
using testing::TRefusingPort;
using testing::TTestListener;
using testing::TTestPeer;
using testing::WaitUntil;

// A probe attached to an accepted socket, and the peer at the other end.
struct TLinked {
  std::shared_ptr<TProbeConnection> Conn;
  std::unique_ptr<TTestPeer> Peer;
  std::string PeerAddress() const { return "127.0.0.1:" + std::to_string(Peer->LocalPort()); }
};

TLinked Attached(TNetRuntime& rt, std::set<uint8_t> oneByte = kServerOneByteCodes,
                 TConnection::THandler handler = &Echo) {
  auto conn = TProbeConnection::Make(rt, std::move(oneByte), std::move(handler));
  auto [socket, peer] = MakeLoopbackPair(rt.Io());
  conn->Attach(std::move(socket));
  EXPECT_TRUE(WaitUntil([&] { return conn->Established() == 1; }));
  return {conn, std::move(peer)};
}

// Runs a blocking request on a thread of its own, as an HTTP thread would.
class TBlockingCall {
 public:
  // AWait: the request's own wait; the request time-out when not given.
  TBlockingCall(std::shared_ptr<TConnection> conn, uint8_t code, TBytes payload,
                std::optional<std::chrono::milliseconds> AWait = std::nullopt) {
    FThread = std::thread([this, conn, code, payload, AWait] {
      try {
        FResult = AWait ? conn->DoRequest(code, payload, *AWait) : conn->DoRequest(code, payload);
      } catch (const ESocketError& e) {
        FSocketError = true;
      } catch (const std::exception& e) {
        FOtherError = e.what();
      }
      FDone = true;
    });
  }
  ~TBlockingCall() {
    if (FThread.joinable()) FThread.join();
  }
  bool Finish() {
    if (!WaitUntil([&] { return FDone.load(); })) return false;
    FThread.join();
    return true;
  }
  bool Done() const { return FDone.load(); }
  const TBytes& Result() const { return FResult; }
  bool SocketError() const { return FSocketError; }
  const std::string& OtherError() const { return FOtherError; }

 private:
  std::thread FThread;
  std::atomic<bool> FDone{false};
  TBytes FResult;
  bool FSocketError = false;
  std::string FOtherError;
};

// ---------------------------------------------------------------------------
// Frames

TEST(NetFrame, EncodesAndDecodesToTheByte) {
  const struct {
    const char* name;
    uint8_t code;
    int64_t id;
    TBytes payload;
    TBytes expected;
  } cases[] = {
      {"empty payload is 13 bytes", 99, 1, {}, {99, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"poll with a count",
       104,
       0x0102030405060708,
       {7, 0, 0, 0, 0, 0, 0, 0},
       {104, 8, 7, 6, 5, 4, 3, 2, 1, 8, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
      {"negative ID", 1, -2, {0xAB}, {1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0xAB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TBytes frame = EncodeFrame(c.code, c.id, c.payload);
    EXPECT_EQ(frame, c.expected);
    EXPECT_EQ(frame, testing::PeerEncode(c.code, c.id, c.payload));
    const TFrameHead head = DecodeFrameHead(frame.data() + 1);
    EXPECT_EQ(head.ID, c.id);
    EXPECT_EQ(head.Length, c.payload.size());
  }
  const TBytes big(300, 'x');
  const TFrameHead head = DecodeFrameHead(EncodeFrame(5, 0, big).data() + 1);
  EXPECT_EQ(head.Length, 300u);  // 2C 01 00 00
}

TEST(NetFrame, RequestIdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NewRequestId());
    });
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& v : ids) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    for (int64_t id : v) {
      EXPECT_GT(id, 0);
      all.insert(id);
    }
  }
  // Far more IDs than milliseconds went by: millisecond ticks alone collide.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

// ---------------------------------------------------------------------------
// On the wire

TEST(NetConnection, WritesFramesToTheByte) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  auto l = Attached(rt);
  ASSERT_TRUE(l.Conn->SendRequest(GetTxnBlocks, TBytes{5, 0, 0, 0, 0, 0, 0, 0}));
  const TBytes frame = l.Peer->ReadExact(21);
  EXPECT_EQ(frame[0], 104);
  EXPECT_EQ(TBytes(frame.begin() + 9, frame.end()), (TBytes{8, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_GT(DecodeFrameHead(frame.data() + 1).ID, 0);

  l.Conn->SendOneByte(Ping);
  EXPECT_EQ(l.Peer->ReadExact(1), TBytes{38});
  l.Conn->SendRequest(Probe, {});
  EXPECT_EQ(l.Peer->ReadExact(13)[9], 0);  // length 0, no payload follows
  l.Conn->SendOneByte(Pong);
  EXPECT_EQ(l.Peer->ReadExact(1), TBytes{39});
}

TEST(NetConnection, OneByteFramesDependOnTheSide) {
  // A server-side reader takes only 38 as one byte: 0, 39 and 200 begin full
  // frames there. A client-side reader takes all four.
  const struct {
    const char* name;
    std::set<uint8_t> oneByte;
    uint8_t code;
    bool oneByteFrame;
  } cases[] = {
      {"server: ping", kServerOneByteCodes, 38, true},
      {"server: stop notice is a full frame", kServerOneByteCodes, 0, false},
      {"server: pong is a full frame", kServerOneByteCodes, 39, false},
      {"server: key in use is a full frame", kServerOneByteCodes, 200, false},
      {"client: stop notice", kClientOneByteCodes, 0, true},
      {"client: ping", kClientOneByteCodes, 38, true},
      {"client: pong", kClientOneByteCodes, 39, true},
      {"client: key in use", kClientOneByteCodes, 200, true},
  };
  TNetRuntime rt(Slow());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Attached(rt, c.oneByte);
    if (c.oneByteFrame) {
      l.Peer->SendByte(c.code);
      // The frame after it is read from the right place.
      l.Peer->SendFrame(SignChallenge, 77, B("x"));
      const TPeerFrame answer = l.Peer->ReadFrame();
      EXPECT_EQ(answer.ID, 77);
      EXPECT_EQ(answer.Payload, B("re:x"));
      EXPECT_EQ(l.Conn->OneBytes(), std::vector<uint8_t>{c.code});
    } else {
      l.Peer->SendFrame(c.code, 78, B("y"));
      const TPeerFrame answer = l.Peer->ReadFrame();
      EXPECT_EQ(answer.Code, LoggedResponse);
      EXPECT_EQ(answer.ID, 78);
      EXPECT_EQ(answer.Payload, B("re:y"));
      EXPECT_TRUE(l.Conn->OneBytes().empty());
    }
    l.Conn->Abort();
  }
}

// ---------------------------------------------------------------------------
// Matching answers

TEST(NetConnection, FireAndForgetAnswersReachProcessCommandWithTheRequestCode) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  auto l = Attached(rt, kClientOneByteCodes);
  l.Conn->SendRequest(GetRewardBlocks, TBytes(8, 0));
  l.Conn->SendRequest(GetTxnBlocks, TBytes(8, 0));
  const TPeerFrame first = l.Peer->ReadFrame();
  const TPeerFrame second = l.Peer->ReadFrame();
  ASSERT_EQ(first.Code, 107);
  ASSERT_EQ(second.Code, 104);
  EXPECT_NE(first.ID, second.ID);
  EXPECT_EQ(l.Conn->PendingCount(), 2u);
  // Answered out of order, one quietly and one logged: the ID alone decides.
  l.Peer->Answer(second, B("txns"), QuietResponse);
  l.Peer->Answer(first, B("rewards"), LoggedResponse);
  ASSERT_TRUE(WaitUntil([&] { return l.Conn->Answers().size() == 2; }));
  const auto answers = l.Conn->Answers();
  EXPECT_EQ(answers[0].RequestData.Code, 104);
  EXPECT_EQ(answers[0].RequestData.ID, second.ID);
  EXPECT_EQ(answers[0].Data, B("txns"));
  EXPECT_EQ(answers[1].RequestData.Code, 107);
  EXPECT_EQ(answers[1].Data, B("rewards"));
  EXPECT_EQ(l.Conn->PendingCount(), 0u);
  // Polls are never logged; the logged answer is.
  EXPECT_TRUE(log.LinesWith("[my][10").empty());
  EXPECT_EQ(log.LinesWith("[my][ID " + std::to_string(first.ID) + "]: rewards").size(), 1u);
}

TEST(NetConnection, AnAnswerMatchingNothingIsLoggedAndDropped) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  auto l = Attached(rt);
  l.Peer->SendFrame(LoggedResponse, 4242, B("stray"));
  l.Peer->SendFrame(QuietResponse, 4243, B("quiet stray"));
  l.Peer->SendFrame(SignChallenge, 1, B("after"));
  EXPECT_EQ(l.Peer->ReadFrame().Payload, B("re:after"));
  EXPECT_TRUE(l.Conn->Answers().empty());
  // (The needles hold brackets: a port number may contain the same digits.)
  const auto lines = log.LinesWith("[ID 4242]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Marker, " <- ");
  EXPECT_EQ(lines[0].Text, "<" + l.PeerAddress() + ">[my][ID 4242]: stray");
  EXPECT_TRUE(log.LinesWith("[ID 4243]").empty());
  EXPECT_EQ(l.Conn->Ends(), 0);
}

// ---------------------------------------------------------------------------
// Blocking and asynchronous requests

TEST(NetConnection, BlockingRequestReturnsItsAnswerAndLogsBothWays) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  auto l = Attached(rt);
  TBlockingCall call(l.Conn, SubmitTxn, TBytes{'t', 0, '\n', 'x'});
  const TPeerFrame req = l.Peer->ReadFrame();
  EXPECT_EQ(req.Code, 100);
  EXPECT_EQ(req.Payload, (TBytes{'t', 0, '\n', 'x'}));
  l.Peer->Answer(req, TBytes{3, 0xAB, 0xCD});
  ASSERT_TRUE(call.Finish());
  EXPECT_EQ(call.Result(), (TBytes{3, 0xAB, 0xCD}));
  EXPECT_EQ(l.Conn->PendingCount(), 0u);

  const std::string id = std::to_string(req.ID);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Marker, " -> ");
  // Payload bytes as they are, NUL included; a line feed is written as #10.
  EXPECT_EQ(lines[0].Text, "<" + l.PeerAddress() + ">[my][100 ID " + id + "]: t" + std::string(1, '\0') + "#10x");
  EXPECT_EQ(lines[1].Marker, " <- ");
  EXPECT_EQ(lines[1].Text, "<" + l.PeerAddress() + ">[my][ID " + id + "]: \x03\xAB\xCD");
}

TEST(NetConnection, ALongPayloadIsLoggedShortenedLikeAnyLongLine) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  auto l = Attached(rt);
  TBytes payload(5000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i % 251 == 0 ? 0xE9 : 'a' + i % 26);
  TBlockingCall call(l.Conn, SubmitTxn, payload);
  const TPeerFrame req = l.Peer->ReadFrame();
  EXPECT_EQ(req.Payload, payload);
  l.Peer->Answer(req, {});
  ASSERT_TRUE(call.Finish());
  const std::string head = "<" + l.PeerAddress() + ">[my][100 ID " + std::to_string(req.ID) + "]: ";
  const auto lines = log.LinesWith(head);
  ASSERT_EQ(lines.size(), 1u);
  // One character per byte, shortened in the middle as the log does it.
  EXPECT_EQ(lines[0].Text, TextToByteString(TLog::CutLogString(head + BytesToText(payload))));
  EXPECT_EQ(lines[0].Text.size(), 300u + 5u + 300u);
}

TEST(NetConnection, ConcurrentBlockingRequestsEachGetTheirOwnAnswer) {
  TNetRuntime rt(Slow());
  auto l = Attached(rt);
  std::vector<std::unique_ptr<TBlockingCall>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::make_unique<TBlockingCall>(l.Conn, SubmitTxn, B(std::to_string(i))));
  std::vector<TPeerFrame> reqs;
  for (int i = 0; i < 8; ++i) reqs.push_back(l.Peer->ReadFrame());
  // Answer in reverse, each with its request's payload.
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) l.Peer->Answer(*it, it->Payload);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(calls[i]->Finish());
    EXPECT_EQ(calls[i]->Result(), B(std::to_string(i)));
  }
}

TEST(NetConnection, BlockingRequestTimesOutWithTheTimeoutTextAndLeavesNothingBehind) {
  TLogCapture log;
  TNetTimeouts t = Slow();
  t.Request = 150ms;
  TNetRuntime rt(t);
  auto l = Attached(rt);
  TBlockingCall call(l.Conn, SubmitTxn, B("tx"));
  const TPeerFrame req = l.Peer->ReadFrame();
  ASSERT_TRUE(call.Finish());
  EXPECT_EQ(call.Result(), B("URKError -1"));
  EXPECT_EQ(l.Conn->PendingCount(), 0u);
  // The late answer finds nothing; it is logged and dropped.
  l.Peer->Answer(req, B("late"));
  ASSERT_TRUE(WaitUntil([&] { return log.LinesWith("late").size() == 1; }));
  l.Conn->Barrier();
  EXPECT_EQ(l.Conn->PendingCount(), 0u);
  EXPECT_TRUE(l.Conn->Answers().empty());
  EXPECT_EQ(l.Conn->Ends(), 0);
}

TEST(NetConnection, ABlockingRequestsOwnWaitBoundsItAloneAndLeavesNothingBehind) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  auto l = Attached(rt);
  TBlockingCall general(l.Conn, SubmitTxn, B("general"));
  TBlockingCall own(l.Conn, SubmitTxn, B("own"), 100ms);
  std::map<TBytes, TPeerFrame> reqs;
  for (int i = 0; i < 2; ++i) {
    const TPeerFrame f = l.Peer->ReadFrame();
    reqs[f.Payload] = f;
  }
  ASSERT_TRUE(own.Finish());
  EXPECT_EQ(own.Result(), B("URKError -1"));
  // The other request keeps the request time-out, and its entry.
  EXPECT_FALSE(general.Done());
  EXPECT_EQ(l.Conn->PendingCount(), 1u);
  // The late answer finds nothing and is dropped; the other is answered.
  l.Peer->Answer(reqs.at(B("own")), B("late"));
  l.Peer->Answer(reqs.at(B("general")), B("in time"));
  ASSERT_TRUE(general.Finish());
  EXPECT_EQ(general.Result(), B("in time"));
  ASSERT_TRUE(WaitUntil([&] { return log.LinesWith("late").size() == 1; }));
  l.Conn->Barrier();
  EXPECT_EQ(l.Conn->PendingCount(), 0u);
  EXPECT_TRUE(l.Conn->Answers().empty());
}

TEST(NetConnection, BlockingRequestFailsAtOnceWithoutALink) {
  TNetRuntime rt(Slow());
  // Never connected.
  auto fresh = TProbeConnection::Make(rt);
  EXPECT_THROW(fresh->DoRequest(SubmitTxn, B("tx")), ESocketError);

  // Link lost while waiting.
  {
    auto l = Attached(rt);
    TBlockingCall call(l.Conn, SubmitTxn, B("tx"));
    l.Peer->ReadFrame();
    l.Peer->Close();
    ASSERT_TRUE(call.Finish());
    EXPECT_TRUE(call.SocketError());
    // The waiter is failed before the end of the link is reported.
    EXPECT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
    // And after the loss.
    EXPECT_THROW(l.Conn->DoRequest(SubmitTxn, B("tx")), ESocketError);
  }
  // Woken by the owner; the link itself stays.
  {
    auto l = Attached(rt);
    TBlockingCall call(l.Conn, SubmitTxn, B("tx"));
    l.Peer->ReadFrame();
    l.Conn->AbortBlockingRequests();
    ASSERT_TRUE(call.Finish());
    EXPECT_TRUE(call.SocketError());
    EXPECT_TRUE(l.Conn->IsConnected());
    EXPECT_EQ(l.Conn->PendingCount(), 0u);
    EXPECT_EQ(l.Conn->Ends(), 0);
  }
}

// Blocking and asynchronous requests of a link fail through one path, from a
// link's end as from AbortBlockingRequests: each exactly once, and nothing
// that comes after (late answers, a second abort, the end) reaches them again.
// Fire-and-forget requests survive an abort and are dropped at a link's end.
TEST(NetConnection, FailingAllRequestsFailsEachBlockingAndAsyncRequestOnce) {
  TNetRuntime rt(Slow());
  enum TTrigger { PeerCloses, Aborted, AbortBlocking };
  const struct {
    const char* name;
    TTrigger trigger;
    bool linkEnds;
  } cases[] = {
      {"the peer closes", PeerCloses, true},
      {"the owner aborts", Aborted, true},
      {"AbortBlockingRequests", AbortBlocking, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Attached(rt, kClientOneByteCodes);
    Mutex lock;
    std::vector<std::pair<int, TRequestOutcome>> outcomes;
    for (int i = 0; i < 2; ++i) {
      l.Conn->AsyncRequest(SignChallenge, B("async" + std::to_string(i)), [&, i](TRequestOutcome o, const TBytes&) {
        MutexLock g(lock);
        outcomes.emplace_back(i, o);
      });
    }
    TBlockingCall first(l.Conn, SubmitTxn, B("blocking0"));
    TBlockingCall second(l.Conn, SubmitTxn, B("blocking1"));
    ASSERT_TRUE(l.Conn->SendRequest(GetTxnBlocks, TBytes(8, 0)));
    std::vector<TPeerFrame> requests;
    for (int i = 0; i < 5; ++i) requests.push_back(l.Peer->ReadFrame());
    ASSERT_TRUE(WaitUntil([&] { return l.Conn->PendingCount() == 5; }));

    if (c.trigger == PeerCloses) l.Peer->Close();
    if (c.trigger == Aborted) l.Conn->Abort();
    if (c.trigger == AbortBlocking) l.Conn->AbortBlockingRequests();
    ASSERT_TRUE(first.Finish());
    ASSERT_TRUE(second.Finish());
    EXPECT_TRUE(first.SocketError());
    EXPECT_TRUE(second.SocketError());
    ASSERT_TRUE(WaitUntil([&] {
      MutexLock g(lock);
      return outcomes.size() == 2;
    }));
    if (c.linkEnds) {
      ASSERT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
    }

    // Whatever could reach them again.
    if (!c.linkEnds) {
      for (const auto& r : requests) l.Peer->Answer(r, B("late"), r.Code == GetTxnBlocks ? QuietResponse : LoggedResponse);
      ASSERT_TRUE(WaitUntil([&] { return l.Conn->Answers().size() == 1; }));
      EXPECT_EQ(l.Conn->Answers()[0].RequestData.Code, GetTxnBlocks);
    }
    l.Conn->AbortBlockingRequests();
    l.Conn->Abort();
    ASSERT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
    l.Conn->Barrier();
    MutexLock g(lock);
    ASSERT_EQ(outcomes.size(), 2u);
    std::set<int> each;
    for (const auto& [i, o] : outcomes) {
      EXPECT_EQ(o, TRequestOutcome::LinkLost);
      each.insert(i);
    }
    EXPECT_EQ(each.size(), 2u);
    EXPECT_EQ(l.Conn->PendingCount(), 0u);
    EXPECT_EQ(l.Conn->Answers().size(), c.linkEnds ? 0u : 1u);
  }
}

TEST(NetConnection, BlockingRequestIsRefusedOnNetworkThreads) {
  TNetRuntime rt(Slow());
  auto l = Attached(rt);
  std::promise<std::string> failure;
  rt.PostTask([&] {
    try {
      l.Conn->DoRequest(SubmitTxn, B("tx"));
      failure.set_value("none");
    } catch (const EAssertionFailed&) {
      failure.set_value("assertion");
    } catch (...) {
      failure.set_value("other");
    }
  });
  EXPECT_EQ(failure.get_future().get(), "assertion");
}

TEST(NetConnection, AsyncRequestEndsOnceWithItsOutcome) {
  TLogCapture log;
  TNetTimeouts t = Slow();
  t.Request = 150ms;
  TNetRuntime rt(t);
  enum TPeerAct { Answer, Silent, Drop };
  const struct {
    const char* name;
    TPeerAct act;
    TRequestOutcome outcome;
    TBytes payload;
  } cases[] = {
      {"answered", Answer, TRequestOutcome::Answered, B("sig")},
      {"timed out", Silent, TRequestOutcome::TimedOut, B("URKError -1")},
      {"link lost", Drop, TRequestOutcome::LinkLost, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Attached(rt);
    Mutex lock;
    std::vector<std::pair<TRequestOutcome, TBytes>> outcomes;
    l.Conn->AsyncRequest(SignChallenge, B("challenge"), [&](TRequestOutcome o, const TBytes& b) {
      MutexLock g(lock);
      outcomes.emplace_back(o, b);
    });
    const TPeerFrame req = l.Peer->ReadFrame();
    EXPECT_EQ(req.Payload, B("challenge"));
    if (c.act == Answer) l.Peer->Answer(req, B("sig"));
    if (c.act == Drop) l.Peer->Close();
    ASSERT_TRUE(WaitUntil([&] {
      MutexLock g(lock);
      return !outcomes.empty();
    }));
    if (c.act == Silent) {
      // Later answers find nothing.
      l.Peer->Answer(req, B("sig"));
      ASSERT_TRUE(WaitUntil([&] { return log.LinesWith("[my][ID " + std::to_string(req.ID) + "]: sig").size() == 1; }));
    }
    l.Conn->Barrier();
    MutexLock g(lock);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].first, c.outcome);
    EXPECT_EQ(outcomes[0].second, c.payload);
    EXPECT_EQ(l.Conn->PendingCount(), 0u);
    // Logged like a blocking request.
    EXPECT_EQ(log.LinesWith("[my][5 ID " + std::to_string(req.ID) + "]: challenge").size(), 1u);
  }
  // Without a link it ends at once as lost.
  auto fresh = TProbeConnection::Make(rt);
  std::promise<TRequestOutcome> outcome;
  fresh->AsyncRequest(Probe, {}, [&](TRequestOutcome o, const TBytes&) { outcome.set_value(o); });
  EXPECT_EQ(outcome.get_future().get(), TRequestOutcome::LinkLost);
}

// ---------------------------------------------------------------------------
// Incoming requests

TEST(NetConnection, IncomingRequestsAreAnsweredWithTheirIdAndTheRightCode) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  auto l = Attached(rt);
  const struct {
    uint8_t code;
    int64_t id;
    uint8_t answerCode;
    bool logged;
  } cases[] = {
      {SignChallenge, 11, LoggedResponse, true},  {ValidateTxn, -3, LoggedResponse, true},
      {Probe, 0, LoggedResponse, true},           {GetTxnBlocks, 12, QuietResponse, false},
      {GetAccountBlocks, 13, QuietResponse, false}, {GetValidationBlocks, 14, QuietResponse, false},
      {GetRewardBlocks, 15, QuietResponse, false},  {103, 16, LoggedResponse, true},
      {108, 17, LoggedResponse, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.code));
    l.Peer->SendFrame(c.code, c.id, B("q\r"));
    const TPeerFrame answer = l.Peer->ReadFrame();
    EXPECT_EQ(answer.Code, c.answerCode);
    EXPECT_EQ(answer.ID, c.id);
    EXPECT_EQ(answer.Payload, B("re:q\r"));
    // The answer-sent line is written after the write; wait for it.
    if (c.logged) {
      const std::string addr = "<" + l.PeerAddress() + ">";
      ASSERT_TRUE(WaitUntil([&] { return log.LinesWith(addr + "[ID " + std::to_string(c.id) + "]").size() == 1; }));
      const auto in = log.LinesWith(addr + "[" + std::to_string(c.code) + " ID:" + std::to_string(c.id) + "]");
      ASSERT_EQ(in.size(), 1u);
      EXPECT_EQ(in[0].Marker, " <- ");
      EXPECT_EQ(in[0].Text, addr + "[" + std::to_string(c.code) + " ID:" + std::to_string(c.id) + "]: q#13");
      const auto out = log.LinesWith(addr + "[ID " + std::to_string(c.id) + "]");
      EXPECT_EQ(out[0].Marker, " -> ");
      EXPECT_EQ(out[0].Text, addr + "[ID " + std::to_string(c.id) + "]: re:q#13");
    }
  }
  // Nothing at either end for 104 to 107.
  for (int id = 12; id <= 15; ++id) EXPECT_TRUE(log.LinesWith("ID:" + std::to_string(id) + "]").empty());
  for (int id = 12; id <= 15; ++id) EXPECT_TRUE(log.LinesWith("[ID " + std::to_string(id) + "]").empty());
  EXPECT_TRUE(WaitUntil([&] { return l.Conn->IncomingCount() == 0; }));
}

TEST(NetConnection, HandlerFailuresBecomeErrorAnswers) {
  TNetRuntime rt(Slow());
  const struct {
    const char* name;
    TConnection::THandler handler;
    TBytes expected;
  } cases[] = {
      {"std exception", [](const TResponseData&, TConnection*) -> TBytes { throw std::runtime_error("boom"); },
       TBytes{4, 'b', 'o', 'o', 'm'}},
      {"range error", [](const TResponseData&, TConnection*) -> TBytes { throw ERangeError(); },
       [] {
         TBytes b{4};
         const TBytes t = B("Range check error");
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
      {"anything else", [](const TResponseData&, TConnection*) -> TBytes { throw 7; }, TBytes{4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Attached(rt, kServerOneByteCodes, c.handler);
    l.Peer->SendFrame(ValidateTxn, 9, B("txn"));
    const TPeerFrame answer = l.Peer->ReadFrame();
    EXPECT_EQ(answer.ID, 9);
    EXPECT_EQ(answer.Payload, c.expected);
  }
}

TEST(NetConnection, ASlowHandlerIsAnsweredWithTheErrorByteAloneOnce) {
  TLogCapture log;
  TNetTimeouts t = Slow();
  t.Handler = 100ms;
  TNetRuntime rt(t);
  TGate gate;
  auto l = Attached(rt, kServerOneByteCodes, [&](const TResponseData& r, TConnection*) {
    gate.Pass();
    return Echo(r, nullptr);
  });
  l.Peer->SendFrame(SignChallenge, 21, B("a"));
  l.Peer->SendFrame(GetTxnBlocks, 22, TBytes(8, 0));
  std::map<int64_t, TPeerFrame> answers;
  for (int i = 0; i < 2; ++i) {
    TPeerFrame f = l.Peer->ReadFrame();
    answers[f.ID] = f;
  }
  EXPECT_EQ(answers[21].Code, LoggedResponse);
  EXPECT_EQ(answers[21].Payload, TBytes{4});
  EXPECT_EQ(answers[22].Code, QuietResponse);
  EXPECT_EQ(answers[22].Payload, TBytes{4});
  // Counted and logged once written.
  EXPECT_TRUE(WaitUntil([&] { return log.LinesWith("[ID 21]: \x04").size() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return l.Conn->IncomingCount() == 0; }));
  // The handlers' own results, when they come, are dropped.
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return gate.Passed() == 2; }));
  EXPECT_TRUE(l.Peer->QuietFor(200ms));
}

// Signing and validating share one queue across links; record ranges and
// every other request go on around a key request that is held up.
TEST(NetConnection, KeyRequestsRunOneAtATimeAndHoldUpNothingElse) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  TGate gate;
  std::atomic<int> inKey{0}, mostInKey{0};
  Mutex orderLock;
  std::vector<int64_t> keyOrder;
  auto handler = [&](const TResponseData& r, TConnection*) {
    const uint8_t code = r.RequestData.Code;
    if (code == SignChallenge || code == ValidateTxn) {
      const int now = ++inKey;
      int most = mostInKey.load();
      while (now > most && !mostInKey.compare_exchange_weak(most, now)) {
      }
      {
        MutexLock lock(orderLock);
        keyOrder.push_back(r.RequestData.ID);
      }
      gate.Pass();
      --inKey;
    }
    return Echo(r, nullptr);
  };
  auto a = Attached(rt, kServerOneByteCodes, handler);
  auto b = Attached(rt, kServerOneByteCodes, handler);
  a.Peer->SendFrame(ValidateTxn, 1, B("held"));
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
  b.Peer->SendFrame(SignChallenge, 2, B("queued"));
  b.Peer->SendFrame(ValidateTxn, 3, B("queued"));
  a.Peer->SendFrame(ValidateTxn, 4, B("queued"));
  // Behind the held one on the same link and on another.
  const struct {
    TTestPeer* peer;
    uint8_t code;
    int64_t id;
    uint8_t answerCode;
  } others[] = {
      {b.Peer.get(), GetTxnBlocks, 10, QuietResponse},   {b.Peer.get(), GetRewardBlocks, 11, QuietResponse},
      {a.Peer.get(), GetAccountBlocks, 12, QuietResponse}, {b.Peer.get(), Probe, 13, LoggedResponse},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.id);
    o.peer->SendFrame(o.code, o.id, B("r"));
    const TPeerFrame f = o.peer->ReadFrame();
    EXPECT_EQ(f.ID, o.id);
    EXPECT_EQ(f.Code, o.answerCode);
    EXPECT_EQ(f.Payload, B("re:r"));
  }
  EXPECT_EQ(gate.Waiting(), 1);
  EXPECT_TRUE(a.Peer->QuietFor(100ms));
  EXPECT_TRUE(b.Peer->QuietFor(100ms));
  gate.Open();
  // Each link's answers in the order asked, with their ids, codes and log lines.
  const struct {
    TTestPeer* peer;
    std::string address;
    int64_t id;
    uint8_t code;
    const char* payload;
  } keyAnswers[] = {
      {a.Peer.get(), a.PeerAddress(), 1, ValidateTxn, "held"},
      {b.Peer.get(), b.PeerAddress(), 2, SignChallenge, "queued"},
      {b.Peer.get(), b.PeerAddress(), 3, ValidateTxn, "queued"},
      {a.Peer.get(), a.PeerAddress(), 4, ValidateTxn, "queued"},
  };
  for (const auto& k : keyAnswers) {
    SCOPED_TRACE(k.id);
    const TPeerFrame f = k.peer->ReadFrame();
    EXPECT_EQ(f.ID, k.id);
    EXPECT_EQ(f.Code, LoggedResponse);
    EXPECT_EQ(f.Payload, B(std::string("re:") + k.payload));
    const std::string out = "<" + k.address + ">[ID " + std::to_string(k.id) + "]";
    ASSERT_TRUE(WaitUntil([&] { return log.LinesWith(out).size() == 1; }));
    EXPECT_EQ(log.LinesWith(out)[0].Text, out + ": re:" + k.payload);
    EXPECT_EQ(log.LinesWith("<" + k.address + ">[" + std::to_string(k.code) + " ID:" + std::to_string(k.id) + "]")
                  .size(),
              1u);
  }
  ASSERT_TRUE(WaitUntil([&] { return gate.Passed() == 4; }));
  EXPECT_EQ(mostInKey.load(), 1);
  {
    // Handled in the order they arrived: a link's own in the order sent
    // (across links, arrival order is the network's).
    MutexLock lock(orderLock);
    ASSERT_EQ(keyOrder.size(), 4u);
    EXPECT_EQ(keyOrder[0], 1);
    EXPECT_LT(std::find(keyOrder.begin(), keyOrder.end(), 2), std::find(keyOrder.begin(), keyOrder.end(), 3));
  }
  EXPECT_TRUE(WaitUntil([&] { return a.Conn->IncomingCount() == 0 && b.Conn->IncomingCount() == 0; }));
  EXPECT_EQ(a.Conn->Ends() + b.Conn->Ends(), 0);
}

// A key request waiting behind a held one is answered by the time-out like
// the held one; neither handler's late result reaches the peer.
TEST(NetConnection, KeyRequestsQueuedBehindASlowOneStillGetTheTimeoutAnswer) {
  TNetTimeouts t = Slow();
  t.Handler = 100ms;
  TNetRuntime rt(t);
  TGate gate;
  auto handler = [&](const TResponseData& r, TConnection*) {
    gate.Pass();
    return Echo(r, nullptr);
  };
  auto a = Attached(rt, kServerOneByteCodes, handler);
  auto b = Attached(rt, kServerOneByteCodes, handler);
  a.Peer->SendFrame(SignChallenge, 31, B("a"));
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
  b.Peer->SendFrame(ValidateTxn, 32, B("b"));
  const TPeerFrame fa = a.Peer->ReadFrame();
  const TPeerFrame fb = b.Peer->ReadFrame();
  EXPECT_EQ(fa.ID, 31);
  EXPECT_EQ(fa.Payload, TBytes{ErrorAnswer});
  EXPECT_EQ(fb.ID, 32);
  EXPECT_EQ(fb.Payload, TBytes{ErrorAnswer});
  EXPECT_EQ(gate.Passed(), 0);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return gate.Passed() == 2; }));
  EXPECT_TRUE(a.Peer->QuietFor(200ms));
  EXPECT_TRUE(b.Peer->QuietFor(50ms));
  // The queue is free again: the next one is answered by its handler.
  a.Peer->SendFrame(ValidateTxn, 33, B("c"));
  const TPeerFrame fc = a.Peer->ReadFrame();
  EXPECT_EQ(fc.ID, 33);
  EXPECT_EQ(fc.Payload, B("re:c"));
}

// The node's archivers ask on the node client's links and have a key queue
// of their own: a sign challenge there is answered while the peers' queue is
// held by a validation, with more queued behind it.
TEST(NetConnection, AnArchiversSignRequestNeverWaitsBehindPeersValidations) {
  TNetRuntime rt(Slow());
  TGate gate;
  auto peers = Attached(rt, kServerOneByteCodes, [&](const TResponseData& r, TConnection*) {
    gate.Pass();
    return Echo(r, nullptr);
  });
  for (int64_t id = 1; id <= 3; ++id) peers.Peer->SendFrame(ValidateTxn, id, B("slow"));
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));

  TTestListener listener;
  auto archiverLink =
      std::make_shared<TClientConnection>(rt, std::make_shared<TClientShared>(), "127.0.0.1", listener.Port());
  ASSERT_TRUE(archiverLink->ConnectFirst());
  auto archiver = listener.Accept();
  archiver->SendFrame(SignChallenge, 77, B("challenge"));
  // No node core here: the handler answers with its error answer; what counts
  // is that the answer comes while the peers' queue is held.
  const TPeerFrame answer = archiver->ReadFrame(2000ms);
  EXPECT_EQ(answer.Code, LoggedResponse);
  EXPECT_EQ(answer.ID, 77);
  EXPECT_FALSE(answer.Payload.empty());
  EXPECT_EQ(gate.Waiting(), 1);
  EXPECT_EQ(gate.Passed(), 0);
  EXPECT_TRUE(peers.Peer->QuietFor(50ms));
  // The peers' validations then go on in their order.
  gate.Open();
  for (int64_t id = 1; id <= 3; ++id) {
    const TPeerFrame f = peers.Peer->ReadFrame();
    EXPECT_EQ(f.ID, id);
    EXPECT_EQ(f.Payload, B("re:slow"));
  }
  archiverLink->Terminate();
  ASSERT_TRUE(WaitUntil([&] { return archiverLink->HasEnded(); }));
}

TEST(NetConnection, AFloodOfRequestsIsReadOnlyAsFastAsItIsAnswered) {
  TNetRuntime rt(Slow());
  TGate gate;
  auto l = Attached(rt, kServerOneByteCodes, [&](const TResponseData& r, TConnection*) {
    gate.Pass();
    return Echo(r, nullptr);
  });
  constexpr int kRequests = 3 * TConnection::MaxIncomingPerLink;
  for (int i = 0; i < kRequests; ++i) l.Peer->SendFrame(SignChallenge, 1000 + i, B(std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return l.Conn->IncomingCount() == TConnection::MaxIncomingPerLink; }));
  // Reading has paused: the count stays at the cap however long one waits.
  EXPECT_FALSE(WaitUntil([&] { return l.Conn->IncomingCount() > TConnection::MaxIncomingPerLink; }, 200ms));
  gate.Open();
  std::set<int64_t> ids;
  for (int i = 0; i < kRequests; ++i) {
    const TPeerFrame f = l.Peer->ReadFrame();
    EXPECT_EQ(f.Payload, B("re:" + std::to_string(f.ID - 1000)));
    ids.insert(f.ID);
  }
  EXPECT_EQ(ids.size(), size_t(kRequests));
  EXPECT_EQ(l.Conn->Ends(), 0);
}

// ---------------------------------------------------------------------------
// Stopping

TEST(NetConnection, StopEndsAtOnceWhenIdleAndOtherwiseWhenTheLastThingIsDone) {
  TNetRuntime rt(Slow());
  {
    SCOPED_TRACE("idle");
    auto l = Attached(rt);
    l.Conn->Stop();
    ASSERT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
    EXPECT_TRUE(l.Peer->WaitClosed());
  }
  {
    SCOPED_TRACE("a blocking request ends it when collected");
    auto l = Attached(rt);
    TBlockingCall call(l.Conn, SubmitTxn, B("tx"));
    const TPeerFrame req = l.Peer->ReadFrame();
    l.Conn->Stop();
    l.Conn->Barrier();
    EXPECT_EQ(l.Conn->Ends(), 0);
    EXPECT_TRUE(l.Conn->IsConnected());
    l.Peer->Answer(req, B("hash"));
    ASSERT_TRUE(call.Finish());
    EXPECT_EQ(call.Result(), B("hash"));
    ASSERT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
    EXPECT_TRUE(l.Peer->WaitClosed());
  }
  {
    SCOPED_TRACE("an unanswered incoming request ends it once answered");
    TGate gate;
    auto l = Attached(rt, kServerOneByteCodes, [&](const TResponseData& r, TConnection*) {
      gate.Pass();
      return Echo(r, nullptr);
    });
    l.Peer->SendFrame(SignChallenge, 5, B("s"));
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    l.Conn->Stop();
    l.Conn->Barrier();
    EXPECT_EQ(l.Conn->Ends(), 0);
    gate.Open();
    const TPeerFrame answer = l.Peer->ReadFrame();
    EXPECT_EQ(answer.ID, 5);
    EXPECT_TRUE(l.Peer->WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
  }
  {
    SCOPED_TRACE("a fire-and-forget answer ends it once processed");
    auto l = Attached(rt, kClientOneByteCodes);
    l.Conn->SendRequest(GetRewardBlocks, TBytes(8, 0));
    const TPeerFrame poll = l.Peer->ReadFrame();
    l.Conn->Stop();
    l.Conn->Barrier();
    EXPECT_EQ(l.Conn->Ends(), 0);
    l.Peer->Answer(poll, {}, QuietResponse);
    ASSERT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
    EXPECT_EQ(l.Conn->Answers().size(), 1u);
    EXPECT_TRUE(l.Peer->WaitClosed());
  }
}

TEST(NetConnection, AFinalByteReachesThePeerBeforeTheGracefulClose) {
  TNetRuntime rt(Slow());
  auto l = Attached(rt);
  // Unread input on our side would turn a plain close into a reset.
  l.Peer->SendByte(Ping);
  l.Conn->SendOneByte(KeyInUse);
  l.Conn->Disconnect(true);
  EXPECT_EQ(l.Peer->ReadExact(1), TBytes{200});
  EXPECT_TRUE(l.Peer->WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
}

// ---------------------------------------------------------------------------
// Failures of a link

TEST(NetConnection, ASilentLinkIsDroppedAfterTheReceiveTimeout) {
  TNetTimeouts t = Slow();
  t.Receive = 150ms;
  TNetRuntime rt(t);
  const struct {
    const char* name;
    TBytes sent;
  } cases[] = {
      {"no frame begins", {}},
      {"stops inside the head", {5, 1, 2, 3}},
      {"stops inside the payload", {5, 1, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Attached(rt);
    if (!c.sent.empty()) l.Peer->Send(c.sent);
    ASSERT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
    EXPECT_TRUE(l.Peer->WaitClosed());
    EXPECT_FALSE(l.Conn->IsConnected());
  }
  // Traffic keeps a link alive: frames spaced well inside the time-out, over a
  // span longer than it. The wide margin keeps a busy machine from ending the
  // link between two frames.
  TNetTimeouts kept = Slow();
  kept.Receive = 1000ms;
  TNetRuntime keptRt(kept);
  auto l = Attached(keptRt);
  for (int i = 0; i < 5; ++i) {
    l.Peer->SendFrame(Probe, i, {});
    l.Peer->ReadFrame();
    std::this_thread::sleep_for(300ms);  // paces the traffic; no result depends on it
  }
  EXPECT_EQ(l.Conn->Ends(), 0);
}

TEST(NetConnection, APeerThatDoesNotReadIsCutOff) {
  TNetTimeouts t = Slow();
  t.Receive = 500ms;
  TNetRuntime rt(t);
  const TBytes mib(1024 * 1024, 'x');
  {
    SCOPED_TRACE("what is queued stops moving");
    auto l = Attached(rt);
    // More than the socket buffers take, far less than the queue's cap.
    for (int i = 0; i < 16; ++i) l.Conn->SendRequest(ValidateTxn, mib);
    // The peer keeps its side alive (so no read time-out ends the link) but
    // reads nothing.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      l.Peer->SendByte(Ping);
      ended = WaitUntil([&] { return l.Conn->Ends() == 1; }, 100ms);
    }
    EXPECT_TRUE(ended);
  }
  {
    SCOPED_TRACE("more is queued than the cap");
    TNetRuntime patient(Slow());  // no time-out can end this link
    auto l = Attached(patient);
    for (int i = 0; i < 80; ++i) l.Conn->SendRequest(ValidateTxn, mib);
    EXPECT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
  }
}

TEST(NetConnection, AnOversizeFrameClosesOnlyItsOwnLink) {
  TLogCapture log;
  TNetRuntime rt(Slow());
  auto bad = Attached(rt);
  auto good = Attached(rt);
  TBlockingCall waiting(bad.Conn, SubmitTxn, B("tx"));
  bad.Peer->ReadFrame();
  TBytes head{SignChallenge, 1, 0, 0, 0, 0, 0, 0, 0};
  const uint32_t len = MaxFramePayload + 1;
  for (int i = 0; i < 4; ++i) head.push_back(uint8_t(len >> (8 * i)));
  bad.Peer->Send(head);
  ASSERT_TRUE(WaitUntil([&] { return bad.Conn->Ends() == 1; }));
  EXPECT_TRUE(bad.Peer->WaitClosed());
  ASSERT_TRUE(waiting.Finish());
  EXPECT_TRUE(waiting.SocketError());
  const auto errors = log.LinesWith("refused");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Marker, " !! ");

  good.Peer->SendFrame(SignChallenge, 2, B("still"));
  EXPECT_EQ(good.Peer->ReadFrame().Payload, B("re:still"));
  EXPECT_EQ(good.Conn->Ends(), 0);
}

// Keeps the answers to its fire-and-forget requests as they were handed over.
class TPayloadKeeper : public TProbeConnection {
 public:
  using TProbeConnection::TProbeConnection;
  size_t Count() const {
    MutexLock l(FKeptLock);
    return FKept.size();
  }
  TBytes Take(size_t AIndex) {
    MutexLock l(FKeptLock);
    return std::move(FKept.at(AIndex));
  }

 protected:
  void TakeCommandAnswer(TResponseData AResponse) override {
    MutexLock l(FKeptLock);
    FKept.push_back(std::move(AResponse.Data));
  }

 private:
  mutable Mutex FKeptLock;
  std::vector<TBytes> FKept GUARDED_BY(FKeptLock);
};

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A large payload arrives whole and exact, in pieces of any size, and is
// handed on without a copy: memory given back is what the next large payload
// of the link arrives in. Memory still follows the bytes that came, not the
// length a frame announces.
TEST(NetConnection, LargePayloadsAreHandedOnWholeWithoutACopyAndTheirMemoryIsReused) {
  TNetRuntime rt(Slow());
  auto conn = std::make_shared<TPayloadKeeper>(rt, std::set<uint8_t>{38}, &Echo);
  auto loopback = MakeLoopbackPair(rt.Io());
  auto& peer = std::get<1>(loopback);
  conn->Attach(std::move(std::get<0>(loopback)));
  ASSERT_TRUE(WaitUntil([&] { return conn->Established() == 1; }));
  auto pattern = [](size_t ASize, uint8_t ASeed) {
    TBytes b(ASize);
    for (size_t i = 0; i < ASize; ++i) b[i] = static_cast<uint8_t>(i * 7 + ASeed + i / 4093);
    return b;
  };
  // Answers the next poll with APayload, in pieces of APiece bytes.
  auto answer = [&](const TBytes& APayload, size_t APiece) {
    // Counted before the answer can arrive: a small one is taken at once.
    const size_t index = conn->Count();
    EXPECT_TRUE(conn->SendRequest(GetTxnBlocks, TBytes(8, 0)));
    const TPeerFrame poll = peer->ReadFrame();
    const TBytes frame = testing::PeerEncode(QuietResponse, poll.ID, APayload);
    for (size_t at = 0; at < frame.size(); at += APiece)
      peer->Send(TBytes(frame.begin() + at, frame.begin() + std::min(frame.size(), at + APiece)));
    EXPECT_TRUE(WaitUntil([&] { return conn->Count() == index + 1; }));
    return conn->Take(index);
  };
  const struct {
    const char* name;
    size_t size;
    size_t piece;
    bool intoRoomGivenBack;
  } cases[] = {
      {"grows from nothing", 3000017, 1 << 20, false},
      {"fills most of the room given back", 2000003, 777777, true},
      {"larger than the room: moves into more", 5000011, 65521, false},
      {"small: the room given back is let go", 100, 100, false},
      {"empty", 0, 1, false},
  };
  const uint8_t* room = nullptr;
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TBytes sent = pattern(c.size, seed++);
    TBytes got = answer(sent, c.piece);
    EXPECT_TRUE(got == sent);
    if (c.intoRoomGivenBack) {
      EXPECT_EQ(got.data(), room);
    }
    room = got.data();
    conn->GiveBackPayload(conn->LinkGeneration(), std::move(got));
  }
  // A frame that announces the most a frame may hold and sends a little.
  const size_t before = ResidentBytes();
  size_t most = before;
  TBytes head{QuietResponse, 9, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) head.push_back(uint8_t(MaxFramePayload >> (8 * i)));
  peer->Send(head);
  peer->Send(TBytes(1000, 0xEE));
  // The peer gives up mid-frame; whatever the link took in is all it holds.
  peer->ShutdownSend();
  EXPECT_TRUE(WaitUntil([&] {
    most = std::max(most, ResidentBytes());
    return conn->Ends() == 1;
  }));
  EXPECT_LT(most - before, size_t{8} << 20);
}

// A large payload is read in parts of at least a quarter MiB; a peer that
// sends it slower than that within the receive time-out is slow, not silent,
// and is read on.
TEST(NetConnection, ALargePayloadThatTricklesInIsReadWhileEachPartComesInTime) {
  TNetTimeouts t = Slow();
  t.Receive = 1000ms;
  TNetRuntime rt(t);
  auto conn = std::make_shared<TPayloadKeeper>(rt, std::set<uint8_t>{38}, &Echo);
  auto loopback = MakeLoopbackPair(rt.Io());
  auto& peer = std::get<1>(loopback);
  conn->Attach(std::move(std::get<0>(loopback)));
  ASSERT_TRUE(WaitUntil([&] { return conn->Established() == 1; }));
  EXPECT_TRUE(conn->SendRequest(GetTxnBlocks, TBytes(8, 0)));
  const TPeerFrame poll = peer->ReadFrame();
  TBytes payload(300 * 1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + i / 251);
  const TBytes frame = testing::PeerEncode(QuietResponse, poll.ID, payload);
  // 20 KiB every 100 ms: about 200 KiB per receive time-out.
  constexpr size_t kPiece = 20 * 1024;
  for (size_t at = 0; at < frame.size(); at += kPiece) {
    peer->Send(TBytes(frame.begin() + at, frame.begin() + std::min(frame.size(), at + kPiece)));
    std::this_thread::sleep_for(100ms);  // paces the peer; no result depends on it
  }
  ASSERT_TRUE(WaitUntil([&] { return conn->Count() == 1; }));
  EXPECT_TRUE(conn->Take(0) == payload);
  EXPECT_EQ(conn->Ends(), 0);
}

TEST(NetConnection, ALinkCutMidFrameEndsOnceAndFailsItsRequests) {
  TNetRuntime rt(Slow());
  auto l = Attached(rt);
  auto other = Attached(rt);
  TBlockingCall call(l.Conn, SubmitTxn, B("tx"));
  l.Peer->ReadFrame();
  l.Peer->Send({LoggedResponse, 1, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 'p', 'a', 'r', 't'});
  l.Peer->Close();
  ASSERT_TRUE(call.Finish());
  EXPECT_TRUE(call.SocketError());
  ASSERT_TRUE(WaitUntil([&] { return l.Conn->Ends() == 1; }));
  // Everything that could report the end again does nothing.
  l.Conn->Stop();
  l.Conn->Disconnect();
  l.Conn->Abort();
  l.Conn->Barrier();
  EXPECT_EQ(l.Conn->Ends(), 1);
  EXPECT_FALSE(l.Conn->SendRequest(GetTxnBlocks, TBytes(8, 0)));
  EXPECT_EQ(l.Conn->PendingCount(), 0u);

  other.Peer->SendFrame(Probe, 3, {});
  EXPECT_EQ(other.Peer->ReadFrame().ID, 3);
}

TEST(NetConnection, NothingOfAnOldLinkReachesTheNewOne) {
  TNetRuntime rt(Slow());
  TGate gate;
  auto conn = TProbeConnection::Make(rt, kClientOneByteCodes, [&](const TResponseData& r, TConnection*) {
    gate.Pass();
    return Echo(r, nullptr);
  });
  TTestListener first, second;
  ASSERT_TRUE(conn->Connect("127.0.0.1", first.Port()));
  EXPECT_EQ(conn->LinkGeneration(), 1u);
  auto oldPeer = first.Accept();
  // A request the old link's peer asked, still in its handler; a poll still
  // waiting for its answer.
  oldPeer->SendFrame(SignChallenge, 31, B("old"));
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
  conn->SendRequest(GetTxnBlocks, TBytes(8, 0));
  const TPeerFrame oldPoll = oldPeer->ReadFrame();
  oldPeer->Close();
  ASSERT_TRUE(WaitUntil([&] { return conn->Ends() == 1; }));

  ASSERT_TRUE(conn->Connect("127.0.0.1", second.Port()));
  EXPECT_EQ(conn->LinkGeneration(), 2u);
  EXPECT_EQ(conn->Established(), 2);
  auto newPeer = second.Accept();
  EXPECT_EQ(conn->PendingCount(), 0u);
  EXPECT_EQ(conn->IncomingCount(), 0);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return gate.Passed() == 1; }));
  // The old handler's answer is not sent here, and an answer carrying the old
  // poll's ID matches nothing.
  EXPECT_TRUE(newPeer->QuietFor(200ms));
  newPeer->Answer(oldPoll, B("stale"), QuietResponse);
  newPeer->SendFrame(SignChallenge, 32, B("new"));
  const TPeerFrame answer = newPeer->ReadFrame();
  EXPECT_EQ(answer.ID, 32);
  EXPECT_EQ(answer.Payload, B("re:new"));
  EXPECT_TRUE(conn->Answers().empty());
  conn->Abort();
  ASSERT_TRUE(WaitUntil([&] { return conn->Ends() == 2; }));
}

TEST(NetConnection, ConnectTriesNumericThenNameAndReportsFailure) {
  TNetTimeouts t = Slow();
  t.Connect = 2s;
  TNetRuntime rt(t);
  TTestListener listener;
  const struct {
    const char* name;
    std::string host;
    bool reachable;
  } cases[] = {
      {"numeric", "127.0.0.1", true},
      {"short numeric form needs the lookup", "127.1", true},
      {"name", "localhost", true},
      {"leading blank", " 127.0.0.1", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = TProbeConnection::Make(rt);
    EXPECT_EQ(conn->Connect(c.host, listener.Port()), c.reachable);
    EXPECT_EQ(conn->IsConnected(), c.reachable);
    if (c.reachable) {
      auto peer = listener.Accept();
      EXPECT_EQ(conn->GetRemoteAddress(), "127.0.0.1:" + std::to_string(listener.Port()));
      conn->Abort();
    }
  }
  // Refused at once.
  const TRefusingPort gone;
  auto conn = TProbeConnection::Make(rt);
  EXPECT_FALSE(conn->Connect("127.0.0.1", gone.Port()));
  EXPECT_EQ(conn->LinkGeneration(), 0u);
}

TEST(NetConnection, AConnectThatHangsGivesUpAfterItsTimeout) {
  TNetTimeouts t = Slow();
  t.Connect = 300ms;
  TNetRuntime rt(t);
  // A listener that never accepts, its queue filled: further handshakes are
  // dropped, as by a host that does not answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  std::vector<std::unique_ptr<TTestPeer>> filling;
  filling.push_back(TTestPeer::Connect(port));  // the one place in its queue
  auto conn = TProbeConnection::Make(rt);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn->Connect("127.0.0.1", port));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(conn->IsConnected());
  // Abort ends an attempt at once, too.
  t.Connect = 60s;
  TNetRuntime patient(t);
  auto waiting = TProbeConnection::Make(patient);
  std::promise<bool> result;
  waiting->ConnectAsync("127.0.0.1", port, [&](bool ok) { result.set_value(ok); });
  auto future = result.get_future();
  EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
  waiting->Abort();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(future.get());
  ::close(listener);
}

// A system resolver that hangs holds neither the attempt past its limit nor a
// worker, nor the runtime's stop; a name already being looked up is not asked
// again, and a lookup that returns after its attempt has ended connects
// nothing.
TEST(NetConnection, ANameLookupThatHangsEndsTheAttemptAtItsLimitAndDelaysNoStop) {
  TTestListener listener;
  TGate held, stuck;  // opened after the runtimes are gone at the latest
  std::atomic<int> lookups{0};
  auto resolver = std::make_shared<TNameResolver>([&](const std::string& AHost) -> TNameResolver::TAddress {
    ++lookups;
    (AHost == "held.example" ? held : stuck).Pass();
    return asio::ip::make_address_v4("127.0.0.1");
  });
  TNetTimeouts t = Slow();
  t.Connect = 200ms;
  {
    TNetRuntime rt(t, resolver);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(attempt);
      auto conn = TProbeConnection::Make(rt);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(conn->Connect("held.example", listener.Port()));
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, 150ms);
      EXPECT_LT(took, 3s);
      EXPECT_EQ(held.Waiting(), 1);
      EXPECT_EQ(lookups.load(), 1);
    }
    // Every worker is free meanwhile.
    std::atomic<int> ran{0};
    for (int i = 0; i < 2 * TNetRuntime::TaskThreads; ++i) rt.PostTask([&] { ++ran; });
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == 2 * TNetRuntime::TaskThreads; }));
    held.Open();
    ASSERT_TRUE(WaitUntil([&] { return held.Passed() == 1; }));
    EXPECT_THROW(listener.Accept(300ms), std::runtime_error);
    // The next attempt looks the name up afresh.
    auto conn = TProbeConnection::Make(rt);
    EXPECT_TRUE(conn->Connect("held.example", listener.Port()));
    EXPECT_EQ(lookups.load(), 2);
    listener.Accept();
    conn->Abort();
    ASSERT_TRUE(WaitUntil([&] { return conn->Ends() == 1; }));
  }
  // Abort and the stop, during a lookup that outlasts them both.
  t.Connect = 60s;
  auto rt = std::make_unique<TNetRuntime>(t, resolver);
  auto conn = TProbeConnection::Make(*rt);
  std::promise<bool> result;
  conn->ConnectAsync("stuck.example", listener.Port(), [&](bool ok) { result.set_value(ok); });
  ASSERT_TRUE(WaitUntil([&] { return stuck.Waiting() == 1; }));
  conn->Abort();
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(future.get());
  conn.reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt->Join(5s));
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(stuck.Waiting(), 1);
}

// What the lookup's thread sees of a stop, for the test below: the hook that
// pauses it between handing its result over and letting go of the strand
// waits (a little) for the runtime to be gone.
std::atomic<bool> gRuntimeGone{false};
std::atomic<bool> gLookupPaused{false};

// A lookup that ends while its node stops: the attempt runs on (and the
// runtime may go) only once the lookup's thread has let go of the attempt's
// strand, whose end touches the runtime's memory (the address sanitizer
// reports it freed otherwise).
TEST(NetConnection, ALookupsThreadIsDoneWithTheStrandBeforeItsAttemptEnds) {
  gRuntimeGone = false;
  gLookupPaused = false;
  struct THook {
    THook() {
      TConnectAttempt::AfterLookupPosted = [] {
        WaitUntil([] { return gRuntimeGone.load(); }, 300ms);
        gLookupPaused = true;
      };
    }
    ~THook() { TConnectAttempt::AfterLookupPosted = nullptr; }
  } hook;
  auto resolver = std::make_shared<TNameResolver>([](const std::string&) -> TNameResolver::TAddress {
    return std::nullopt;
  });
  auto rt = std::make_unique<TNetRuntime>(Slow(), resolver);
  auto conn = TProbeConnection::Make(*rt);
  std::promise<bool> endedAfterThePause;
  conn->ConnectAsync("nowhere.example", 1, [&](bool ok) {
    EXPECT_FALSE(ok);
    endedAfterThePause.set_value(gLookupPaused.load());
  });
  auto ended = endedAfterThePause.get_future();
  ASSERT_EQ(ended.wait_for(testing::kPeerWait), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  conn.reset();
  EXPECT_TRUE(rt->Join(5s));
  rt.reset();
  gRuntimeGone = true;
  // The lookup's thread holds the resolver until its very end.
  EXPECT_TRUE(WaitUntil([&] { return resolver.use_count() == 1; }));
}

// ---------------------------------------------------------------------------
// Scale

TEST(NetConnection, ThreadCountDoesNotGrowWithLinks) {
  TNetRuntime rt(Slow());
  // The runtime's threads are all up once it has run a task.
  std::promise<void> ran;
  rt.PostTask([&] { ran.set_value(); });
  ran.get_future().wait();
  const size_t base = testing::ThreadCount();
  std::vector<TLinked> links;
  for (size_t n : {1u, 100u, 1000u}) {
    SCOPED_TRACE(n);
    while (links.size() < n) links.push_back(Attached(rt));
    // Every link works.
    for (size_t i = 0; i < links.size(); i += 97) {
      links[i].Peer->SendByte(Ping);
      links[i].Peer->SendFrame(Probe, int64_t(i), {});
      EXPECT_EQ(links[i].Peer->ReadFrame().ID, int64_t(i));
    }
    EXPECT_EQ(testing::ThreadCount(), base);
  }
  for (auto& l : links) l.Conn->Abort();
}

TEST(NetStrand, RunOnStrandAndWaitTakesTheFirstReplyOrGivesUp) {
  TNetRuntime rt(Slow());
  const TStrand strand = asio::make_strand(rt.Io());
  // A reply given at once, on the strand.
  const auto now = RunOnStrandAndWait<int>(strand, [&](std::function<void(int)> AReply) {
    EXPECT_TRUE(strand.running_in_this_thread());
    AReply(1);
    AReply(2);  // only the first counts
  });
  EXPECT_EQ(now, 1);
  // A reply from another thread, later.
  const auto later = RunOnStrandAndWait<int>(strand, [&](std::function<void(int)> AReply) {
    rt.PostTask([AReply] { AReply(3); });
  });
  EXPECT_EQ(later, 3);
  // No reply: empty once the bound has passed; a reply after that is dropped.
  std::function<void(int)> kept;
  std::promise<void> handed;
  const auto start = std::chrono::steady_clock::now();
  const auto none = RunOnStrandAndWait<int>(
      strand,
      [&](std::function<void(int)> AReply) {
        kept = AReply;
        handed.set_value();
      },
      100ms);
  EXPECT_FALSE(none.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  handed.get_future().wait();
  kept(4);
}

TEST(NetRuntime, KeyTasksRunInOrderOneAtATimeBesideOtherTasks) {
  TGate gate;
  TNetRuntime rt(Slow());
  Mutex lock;
  std::vector<int> order;
  std::atomic<int> inKey{0}, mostInKey{0};
  constexpr int kKeyTasks = 20;
  for (int i = 0; i < kKeyTasks; ++i) {
    rt.PostKeyTask([&, i] {
      const int now = ++inKey;
      int most = mostInKey.load();
      while (now > most && !mostInKey.compare_exchange_weak(most, now)) {
      }
      if (i == 0) gate.Pass();
      {
        MutexLock l(lock);
        order.push_back(i);
      }
      --inKey;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
  // The first key task is held; plain tasks still run, key tasks wait.
  std::atomic<int> plain{0};
  for (int i = 0; i < 2 * TNetRuntime::TaskThreads; ++i) rt.PostTask([&] { ++plain; });
  EXPECT_TRUE(WaitUntil([&] { return plain.load() == 2 * TNetRuntime::TaskThreads; }));
  {
    MutexLock l(lock);
    EXPECT_TRUE(order.empty());
  }
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] {
    MutexLock l(lock);
    return order.size() == size_t(kKeyTasks);
  }));
  std::vector<int> expected(kKeyTasks);
  for (int i = 0; i < kKeyTasks; ++i) expected[size_t(i)] = i;
  {
    MutexLock l(lock);
    EXPECT_EQ(order, expected);
  }
  EXPECT_EQ(mostInKey.load(), 1);
  // An exception ends the task, not the queue.
  rt.PostKeyTask([] { throw std::runtime_error("dropped"); });
  std::atomic<bool> after{false};
  rt.PostKeyTask([&] { after = true; });
  EXPECT_TRUE(WaitUntil([&] { return after.load(); }));
}

TEST(NetRuntime, JoinIsBoundedAndRunsNothingAfterwards) {
  TGate gate;
  auto rt = std::make_unique<TNetRuntime>(Slow());
  rt->PostTask([&] { gate.Pass(); });
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
  std::atomic<bool> ranLate{false};
  const auto start = std::chrono::steady_clock::now();
  // One task thread is held: the join gives up after its bound.
  EXPECT_FALSE(rt->Join(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  rt->PostTask([&] { ranLate = true; });
  rt->PostKeyTask([&] { ranLate = true; });
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return gate.Passed() == 1; }));
  EXPECT_FALSE(ranLate.load());
  rt.reset();
  // A runtime that is idle joins at once.
  TNetRuntime idle(Slow());
  EXPECT_TRUE(idle.Join(5s));
  EXPECT_TRUE(idle.Join(5s));
}

}  // namespace
}  // namespace kelto
