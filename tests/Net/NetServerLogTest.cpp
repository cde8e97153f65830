// The node server's lines in the day's log while an accepted peer floods it
// with requests: the requests and their answers stop at the day's cap, and
// what an operator needs to read after it (here another link's refused
// frame) is still written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Core/AppLogs.h"
#include "Net/NetFrame.h"
#include "Net/NetServer.h"
#include "Net/ServedNode.h"
#include "Platform/ByteCodec.h"

namespace kelto {
namespace {

using testing::Slow;
using testing::TLogCapture;
using testing::TPeerFrame;
using testing::TServed;
using testing::TTestKey;

TEST(NodeServerLog, AFloodOfRequestsFillsTheCapAndAnErrorAfterItIsStillWritten) {
  // A request of 1,000 bytes and its answer take about 1.3 KB of log: the
  // flood passes the cap about four times over.
  constexpr int64_t kCap = 64 * 1024;
  constexpr int kRequests = 200;
  TLogCapture log(kCap);
  TNetRuntime rt(Slow());
  TServed s(rt);
  const TTestKey key;
  auto flooder = s.Accepted(key);
  const TBytes payload(1000, 'p');
  for (int id = 1; id <= kRequests; ++id) {
    flooder->SendFrame(Probe, id, payload);
    ASSERT_EQ(flooder->ReadFrame().ID, id);
  }

  // Another link announces a frame far over its bound: an error line.
  auto stranger = s.Connect();
  const TPeerFrame probe = stranger->ReadFrame();
  TBytes head = testing::PeerEncode(LoggedResponse, probe.ID, {});
  PutLE<uint32_t>(head.data() + 9, MaxFramePayload);
  stranger->Send(head);
  EXPECT_TRUE(stranger->WaitClosed());
  const auto refused = log.LinesWith("frame of " + std::to_string(MaxFramePayload) + " bytes refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Marker, " !! ");

  EXPECT_EQ(log.LinesWith("further requests and answers of the day are counted and not written").size(), 1u);
  const size_t requests = log.LinesWith("[99 ID:").size();
  EXPECT_GT(requests, 0u);
  EXPECT_LT(requests, static_cast<size_t>(kRequests) / 2);
  // Beyond the cap, only the notice and the error line.
  int64_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(log.Folder()))
    bytes += static_cast<int64_t>(e.file_size());
  EXPECT_LE(bytes, kCap + 1024);
}

}  // namespace
}  // namespace kelto
