// The check loop against local servers: what it prints for each manifest and
// how it stops. The updater runs in this process; its report reaches the main
// thread's queue, which the test drains as the console would.
#include <filesystem>

#include "RefusingPort.h"
#include "Update/UpdateLoopKit.h"

namespace kelto::testing {
namespace {

// The name goes to SCOPED_TRACE so that a failing row is named; lines are compared whole, so their
// count is checked too.
struct ManifestCase {
  const char* name;
  std::string body;
  std::vector<std::string> lines;  // after "Download update info"
};

// The expected lines imply the running version compares as 1.4.1: an equal version (1.4.1, or 1.4,
// counted as equal) gives the 600000 ms wait, an older one the 86400000 ms wait, and each rejected
// manifest gives one Exception line and no wait.
TEST_F(UpdateLoop, PrintsTheOutcomeOfEachManifest) {
  const std::string wait600 = "Start check with interval: 600000 ms";
  const std::string wait1d = "Start check with interval: 86400000 ms";
  const std::string failed = "Exception: impossible to get updates: ";
  // No version here is newer, so this package path is never requested; timestamp 0 gives the fixed
  // time text of kAvailableZero.
  const std::string entry = R"("path":"http://127.0.0.1:1/kelto.zip","timestamp":0)";
  // TimestampTooBig is one past the largest signed 64-bit value, and 1.5 or a quoted "0" are not
  // integers; each is treated like a missing timestamp. SetUp set TZ to UTC, so the Timestamp case
  // prints the same on any machine.
  const std::vector<ManifestCase> cases = {
      {"Same", Manifest("{" + entry + R"(,"version":"1.4.1","description":"x"})"), {Available("1.4.1"), wait600}},
      {"Older", Manifest("{" + entry + R"(,"version":"1.4.0"})"), {Available("1.4.0"), wait1d}},
      {"ShorterEqual", Manifest("{" + entry + R"(,"version":"1.4","description":null})"), {Available("1.4"), wait600}},
      {"BytesKept", Manifest("{" + entry + ",\"version\":\"0.\xC3\xA9\"}"), {Available("0.\xC3\xA9"), wait1d}},
      {"Timestamp", Manifest(R"({"path":"p","version":"1.4.1","timestamp":1709647389})"),
       {"Available version: 1.4.1 2024-03-05 14:03:09", wait600}},
      {"TooFarApart", Manifest("{" + entry + R"(,"version":"1.4.3000000000"})"),
       {Available("1.4.3000000000"), "Exception: Range check error"}},
      {"NoPackage", "{\"other\":{}}", {failed + "unknown package \"linux-console-x64\""}},
      {"NotAnObject", "[1,2]", {failed + "unknown package \"linux-console-x64\""}},
      {"EntryIsText", Manifest("\"x\""), {failed + "package path is not defined"}},
      {"NoPath", Manifest(R"({"version":"1.4.2","timestamp":0})"), {failed + "package path is not defined"}},
      {"PathNumber", Manifest(R"({"path":5,"version":"1.4.2","timestamp":0})"), {failed + "package path is not defined"}},
      {"NoVersion", Manifest(R"({"path":"p","timestamp":0})"), {failed + "unknown version"}},
      {"VersionNumber", Manifest(R"({"path":"p","version":1.5,"timestamp":0})"), {failed + "unknown version"}},
      {"NoTimestamp", Manifest(R"({"path":"p","version":"1.4.1"})"), {failed + "unknown version date"}},
      {"TimestampFloat", Manifest(R"({"path":"p","version":"1.4.1","timestamp":1.5})"), {failed + "unknown version date"}},
      {"TimestampText", Manifest(R"({"path":"p","version":"1.4.1","timestamp":"0"})"), {failed + "unknown version date"}},
      {"TimestampTooBig", Manifest(R"({"path":"p","version":"1.4.1","timestamp":9223372036854775808})"),
       {failed + "unknown version date"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits for kInfo plus the case's lines, but reads the output only after the updater is gone,
    // so a late extra line would still fail the comparison.
    const TPass pass = OnePass(c.body, c.lines.size() + 1);
    std::vector<std::string> expected{kInfo};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(pass.Lines, expected);
    // One manifest request per pass, whether the manifest is accepted or rejected.
    EXPECT_EQ(pass.ManifestRequests, 1u);
  }
}

// Malformed JSON, an empty body and a numeric description have no fixed message, so only the
// prefix and a nonempty rest are checked; the body over a million bytes must give Range check
// error.
TEST_F(UpdateLoop, ReportsMalformedManifestsAndTransportFailuresWithTheirMessages) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // the start of the text after the prefix
  };
  const std::vector<Case> cases = {
      {"Malformed", "{\"linux-console-x64\":", ""},
      {"Empty", "", ""},
      {"DescriptionNumber", Manifest(R"({"path":"p","version":"1.4.1","timestamp":0,"description":5})"), ""},
      {"TooLarge", "{\"x\":\"" + std::string(1100000, 'a') + "\"}", "Range check error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two lines are kInfo and the single error line; the ASSERT stops the case before lines[1] is
    // read when fewer came.
    const std::vector<std::string> lines = OnePass(c.body, 2).Lines;
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], kInfo);
    EXPECT_EQ(lines[1].rfind("Exception: impossible to get updates: " + c.message, 0), 0u) << lines[1];
    // Needed when message is empty: the rfind test alone would pass for the bare prefix with no
    // reason after it.
    EXPECT_GT(lines[1].size(), std::string("Exception: impossible to get updates: ").size());
  }
}

TEST_F(UpdateLoop, StatusesWithoutAReasonAndRefusedAddresses) {
  // Raw servers send replies an HTTP library would not build: a status with an empty reason phrase
  // and a redirect to a file URL.
  TRawServer raw([](int fd) { SendAll(fd, "HTTP/1.1 418 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"); });
  TRawServer notFound([](int fd) {
    SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
  });
  TRawServer redirect([](int fd) {
    SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
  });
  const TRefusingPort closed;
  const int closedPort = closed.Port();
  struct Case {
    std::string url;
    std::string line;
    bool prefixOnly;
  };
  // Connection failures carry more text after the port, so only their start is compared; the
  // redirect case shows a Location with the file scheme is refused like a direct file URL.
  const std::vector<Case> cases = {
      {raw.Url(kManifestPath), "418 No Reason Phrase", false},
      {notFound.Url(kManifestPath), "Not Found", false},
      {"http://127.0.0.1:" + std::to_string(closedPort) + kManifestPath,
       "Failed to connect to 127.0.0.1 port " + std::to_string(closedPort), true},
      {"file:///etc/passwd", "Protocol \"file\" not supported or disabled in libcurl", false},
      {redirect.Url(kManifestPath), "Protocol \"file\" not supported", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TStdoutCapture out;
    {
      TUpdateCore update;
      update.SetUpdatesRef(c.url);
      update.StartUpdate();
      // Stops at two lines or the 20 s default; the updater is destroyed at the end of the block
      // before the lines are read, so their count is final.
      WaitUntil([&] {
        DrainMainThreadQueue(std::chrono::milliseconds(10));
        return Lines(out.Text()).size() >= 2;
      });
    }
    const auto lines = Lines(out.Text());
    ASSERT_EQ(lines.size(), 2u) << out.Text();
    const std::string expected = "Exception: impossible to get updates: " + c.line;
    if (c.prefixOnly)
      EXPECT_EQ(lines[1].rfind(expected, 0), 0u) << lines[1];
    else
      EXPECT_EQ(lines[1], expected);
  }
}

TEST_F(UpdateLoop, StopsWhileWaitingWithoutAWordAndStartsAPassAtOnceWhenAskedAgain) {
  ServeManifest(Manifest(R"({"path":"p","version":"1.4.1","timestamp":0})"));
  FServer.Start();
  TUpdateCore never;
  never.StopUpdate();  // before any start: nothing
  {
    TUpdateCore update;
    update.SetUpdatesRef(FServer.Url(kManifestPath));
    // The StartUpdate during the wait starts a second pass at once, well before the 600000 ms
    // interval ends, as the second manifest request shows.
    RunUntil(update, {"Start check"});
    update.StartUpdate();
    WaitFor({"Start check"}, 2);
    EXPECT_EQ(FServer.CountOf(kManifestPath), 2u);
    const auto start = std::chrono::steady_clock::now();
    update.StopUpdate();
    // Stopping during the wait returns within 5 s and prints nothing, as the final comparison
    // confirms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    update.StopUpdate();
  }
  // A zero wait delivers any report still queued after the updater is gone, so a line produced by
  // the stop would show up in the comparison.
  DrainMainThreadQueue(std::chrono::milliseconds(0));
  EXPECT_EQ(Lines(FOut.Text()), (std::vector<std::string>{kInfo, Available("1.4.1"),
                                                          "Start check with interval: 600000 ms", kInfo,
                                                          Available("1.4.1"), "Start check with interval: 600000 ms"}));
}

TEST_F(UpdateLoop, AStopCutsAStalledTransferShortAndReportsNothing) {
  for (const bool inPackage : {false, true}) {
    SCOPED_TRACE(inPackage ? "package" : "manifest");
    TStdoutCapture out;
    // Accepts and never answers until it stops.
    TRawServer silent([&silent](int fd) {
      (void)fd;
      while (!silent.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    TLocalServer manifest;
    manifest.Http().Get(kManifestPath, [&silent](const httplib::Request&, httplib::Response& res) {
      res.set_content(Manifest("{\"path\":\"" + silent.Url("/kelto.zip") + R"(","version":"1.4.2","timestamp":0})"),
                      "application/json");
    });
    manifest.Start();
    TUpdateCore update;
    update.SetUpdatesRef(inPackage ? manifest.Url(kManifestPath) : silent.Url(kManifestPath));
    update.StartUpdate();
    // Waiting for the connection makes the stop land during the stalled transfer, not before it
    // starts.
    ASSERT_TRUE(WaitUntil([&] { return silent.Connections() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    update.StopUpdate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    DrainMainThreadQueue(std::chrono::milliseconds(0));
    EXPECT_EQ(out.Text().find("Exception"), std::string::npos) << out.Text();
    // The last line shows where the pass was cut: the manifest fetch, or the package download for
    // the package case.
    EXPECT_EQ(Lines(out.Text()).back(), inPackage ? "Download package: " + silent.Url("/kelto.zip") : kInfo);
  }
}


TEST(UpdateWithoutAddress, SaysSoAndRunsNoThread) {
  auto threads = [] {
    size_t n = 0;
    // Each entry of /proc/self/task is one thread of this process.
    for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  TStdoutCapture out;
  const size_t before = threads();
  {
    TUpdateCore update;
    update.SetUpdatesRef("");
    update.StartUpdate();
    // An unchanged thread count after StartUpdate shows that an empty address starts no worker
    // thread.
    EXPECT_EQ(threads(), before);
    update.StopUpdate();
  }
  DrainMainThreadQueue(std::chrono::milliseconds(0));
  EXPECT_EQ(Lines(out.Text()), std::vector<std::string>{"No update address in this build: updates are not checked"});
}

}  // namespace
}  // namespace kelto::testing
