// The node's own update, end to end: the real executable asks the manifest
// address compiled into this build, which inside a private network namespace
// belongs to the test's server alone, downloads the package and hands itself
// over to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"
#include "TempFolder.h"
#include "Update/UpdateCore.h"
#include "Update/UpdateTestKit.h"
#include "Web/HttpTestClient.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

const int kHttpPort = 8917;

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    std::smatch m;
    const std::string ref = CompiledUpdatesRef();
    if (!std::regex_match(ref, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/.*))")))
      GTEST_SKIP() << "this build asks " << ref << " for updates";
    FPort = std::stoi(m[1]);
    FManifestPath = m[2];
    NEED_PRIVATE_NETWORK(EnterPrivateNetwork());
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(proxy);
    if (const char* old = std::getenv("TMPDIR")) FOldTmp = old;
    fs::create_directories(FTmp.Path() + "downloads");
    FDownloads = FTmp.Path() + "downloads";
    setenv("TMPDIR", FDownloads.c_str(), 1);
    FDir = FTmp.Path() + "node";
    fs::create_directories(FDir);
    FProgram = FDir + "/kelto";
    fs::copy_file(KELTO_BINARY, FProgram);
    chmod(FProgram.c_str(), 0750);
    WriteWholeFile(FDir + "/settings.ini", QuietSettings(true, kHttpPort));
  }

  void TearDown() override {
    if (FOldTmp.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", FOldTmp.c_str(), 1);
  }

  // Serves version AVersion (AAfterDownload once the package was fetched).
  void ServeManifest(const std::string& AVersion, const std::string& AAfterDownload) {
    FServer.Http().Get(FManifestPath, [this, AVersion, AAfterDownload](const httplib::Request&,
                                                                       httplib::Response& res) {
      const std::string version = FServer.CountOf("/kelto.zip") ? AAfterDownload : AVersion;
      res.set_content("{\"linux-console-x64\":{\"path\":\"" + FServer.Url("/kelto.zip") + "\",\"version\":\"" +
                          version + "\",\"timestamp\":0}}",
                      "application/json");
    });
  }

  void ServePackage(const std::string& ABytes) {
    FServer.Http().Get("/kelto.zip", [ABytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(ABytes, "application/zip");
    });
  }

  std::string Zip(const std::vector<TZipEntry>& AEntries) {
    const std::string path = FTmp.Path() + "made.zip";
    MakeZip(path, AEntries);
    const std::string bytes = ReadWholeFile(path);
    fs::remove(path);
    return bytes;
  }

  std::string FOldTmp;
  TTempFolder FTmp;
  TLocalServer FServer;
  int FPort = 0;
  std::string FManifestPath, FDownloads, FDir, FProgram;
};

TEST_F(HandOver, TheNodeBecomesTheNewExecutableWithNothingOfItsOwnLeft) {
  // The manifest is answered only once a client holds an idle connection to
  // the HTTP API, so a connection thread of the node sits in a read while it
  // hands over.
  std::atomic<bool> connected{false};
  FServer.Http().Get(FManifestPath, [&](const httplib::Request&, httplib::Response& res) {
    WaitUntil([&] { return connected.load(); });
    res.set_content("{\"linux-console-x64\":{\"path\":\"" + FServer.Url("/kelto.zip") +
                        "\",\"version\":\"1.4.2\",\"timestamp\":0}}",
                    "application/json");
  });
  ServePackage(Zip({{"kelto", ReadWholeFile(KELTO_UPDATE_PROBE)}}));
  FServer.Start(FPort);

  NodeProcess node(FProgram, {}, FDir);
  ASSERT_TRUE(node.WaitForLine("Download update info")) << node.Output() << node.Errors();
  int idle = -1;
  ASSERT_TRUE(WaitUntil([&] { return (idle = ConnectLoopback(kHttpPort)) >= 0; }));
  connected = true;
  ASSERT_TRUE(node.WaitForLine("probe end")) << node.Output() << node.Errors();
  EXPECT_EQ(node.Wait(), 0);
  close(idle);

  const std::string package = FDownloads + "/kelto.zip";
  const std::string out = node.Output();
  const std::vector<std::string> steps = {"Download update info\nAvailable version: 1.4.2 ",
                                          "\nDownload package: " + FServer.Url("/kelto.zip") + "\n",
                                          "Update current version 1.4.1 to 1.4.2\n",
                                          "Install package: " + package + "\nprobe pid "};
  size_t at = 0;
  for (const auto& step : steps) {
    at = out.find(step, at);
    ASSERT_NE(at, std::string::npos) << step << "\n" << out;
  }
  const TProbeRecord record = ReadProbe(out);
  EXPECT_TRUE(record.Complete);
  EXPECT_EQ(record.Pid, node.Pid());
  EXPECT_EQ(record.Args, (std::vector<std::string>{FDownloads + "/kelto", "update", FProgram, package}));
  EXPECT_EQ(record.Env, "0");
  EXPECT_EQ(record.Fds, " 0 1 2");
  EXPECT_EQ(record.SigBlk, "0000000000000000");
}

TEST_F(HandOver, TheUpdatedNodeRunsInTheSameProcessOnTheSamePortAndStopsOnSigterm) {
  const std::string binary = ReadWholeFile(KELTO_BINARY);
  ServeManifest("1.4.2", "1.4.1");
  ServePackage(Zip({{"kelto", binary}}));
  FServer.Start(FPort);

  NodeProcess node(FProgram, {}, FDir);
  ASSERT_TRUE(node.WaitForLine("Start check with interval: 600000 ms", 60000)) << node.Output() << node.Errors();
  const std::string out = node.Output();
  const std::string banner = "Vaskor Light Node version 1.4.1.\n";
  ASSERT_NE(out.find(banner), out.rfind(banner)) << out;
  EXPECT_NE(out.find("Install package: " + FDownloads + "/kelto.zip\n"), std::string::npos);

  EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(node.Pid()) + "/cmdline"), FProgram + std::string("\0updated\0", 9));
  EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(node.Pid()) + "/environ"), "");
  EXPECT_TRUE(ReadWholeFile(FProgram) == binary);
  struct stat st {};
  ASSERT_EQ(stat(FProgram.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  const THttpAnswer answer = RawExchange(kHttpPort, "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.Status, 200) << answer.Raw;
  EXPECT_EQ(answer.Body, "{\"version\":\"1.4.1\"}");

  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_NE(node.Output().find("Terminating node...\n"), std::string::npos) << node.Output();
}

TEST_F(HandOver, APackageThatCannotBeInstalledLeavesTheNodeRunning) {
  struct Case {
    const char* name;
    std::string bytes;
    bool zip;
  };
  const std::vector<Case> cases = {
      {"NoProgramEntry", Zip({{"readme.txt", "x"}}), true},
      {"EntryInAnotherCase", Zip({{"KELTO", ReadWholeFile(KELTO_UPDATE_PROBE)}}), true},
      {"ProgramInAFolder", Zip({{"sub/kelto", ReadWholeFile(KELTO_UPDATE_PROBE)}}), true},
      {"UnsafeEntry", Zip({{"../evil", "x"}, {"kelto", ReadWholeFile(KELTO_UPDATE_PROBE)}}), true},
      {"NotAProgram", "just text\n", false},
  };
  std::string current;
  bool zip = true;
  FServer.Http().Get(FManifestPath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"linux-console-x64\":{\"path\":\"" + FServer.Url(zip ? "/kelto.zip" : "/kelto") +
                        "\",\"version\":\"1.4.2\",\"timestamp\":0}}",
                    "application/json");
  });
  for (const char* path : {"/kelto.zip", "/kelto"})
    FServer.Http().Get(path, [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(current, "application/octet-stream");
    });
  FServer.Start(FPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = c.bytes;
    zip = c.zip;
    NodeProcess node(FProgram, {}, FDir);
    ASSERT_TRUE(node.WaitForLine("Start check with interval: 86400000 ms")) << node.Output() << node.Errors();
    const std::string package = FDownloads + (c.zip ? "/kelto.zip" : "/kelto");
    EXPECT_NE(node.Output().find("Install package: " + package + "\nPackage not installed\n"), std::string::npos)
        << node.Output();
    EXPECT_TRUE(ReadWholeFile(package) == c.bytes);
    EXPECT_FALSE(fs::exists(FTmp.Path() + "evil"));
    EXPECT_FALSE(node.Exited());
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Wait(), 0);
    fs::remove_all(FDownloads);
    fs::create_directories(FDownloads);
  }
}

}  // namespace
}  // namespace kelto::testing
