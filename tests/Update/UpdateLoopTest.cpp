// The check loop against local servers: what it prints for each manifest, how
// it downloads (conditional requests, cut transfers, refused addresses) and how
// it stops. The updater runs in this process; its report reaches the main
// thread's queue, which the test drains as the console would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Console/Console.h"
#include "Platform/Sync.h"
#include "TempFolder.h"
#include "Update/UpdateCore.h"
#include "Update/UpdateTestKit.h"
#include "Update/UpdatePaths.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

const char kManifestPath[] = "/kelto-updates.json";

class UpdateLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) FOldTmp = old;
    setenv("TMPDIR", FTmp.Path().c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(proxy);
  }

  void TearDown() override {
    if (FOldTmp.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", FOldTmp.c_str(), 1);
  }

  // Serves AManifest (status 200) at the manifest path of FServer.
  void ServeManifest(const std::string& AManifest) {
    FServer.Http().Get(kManifestPath, [AManifest](const httplib::Request&, httplib::Response& res) {
      res.set_content(AManifest, "application/json");
    });
  }

  static std::string Manifest(const std::string& AEntry) { return "{\"linux-console-x64\":" + AEntry + "}"; }

  // Runs the updater until the output holds a line starting with one of the
  // given texts (counting AOccurrences of them), draining the main thread's
  // queue meanwhile; returns the output lines.
  std::vector<std::string> RunUntil(TUpdateCore& AUpdate, const std::vector<std::string>& AEnds,
                                    int AOccurrences = 1) {
    AUpdate.StartUpdate();
    return WaitFor(AEnds, AOccurrences);
  }

  std::vector<std::string> WaitFor(const std::vector<std::string>& AEnds, int AOccurrences = 1) {
    auto count = [&] {
      int n = 0;
      for (const auto& line : Lines(FOut.Text()))
        for (const auto& end : AEnds) n += line.rfind(end, 0) == 0;
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count() < AOccurrences && std::chrono::steady_clock::now() < deadline)
      DrainMainThreadQueue(std::chrono::milliseconds(20));
    return Lines(FOut.Text());
  }

  // Runs a fresh updater on FServer's manifest until RunUntil's condition
  // holds; returns the lines seen then, the updater gone.
  std::vector<std::string> PassUntil(const std::vector<std::string>& AEnds, int AOccurrences = 1) {
    TUpdateCore update;
    update.SetUpdatesRef(FServer.Url(kManifestPath));
    return RunUntil(update, AEnds, AOccurrences);
  }

  // Runs a fresh updater on FServer's manifest with standard output captured
  // afresh until a line holds one of AEnds (or 20 s passed); returns that
  // output's lines, read once the updater is gone.
  std::vector<std::string> CapturedPass(const std::vector<std::string>& AEnds) {
    TStdoutCapture out;
    {
      TUpdateCore update;
      update.SetUpdatesRef(FServer.Url(kManifestPath));
      update.StartUpdate();
      WaitUntil([&] {
        DrainMainThreadQueue(std::chrono::milliseconds(10));
        const std::string text = out.Text();
        for (const auto& end : AEnds)
          if (text.find(end) != std::string::npos) return true;
        return false;
      });
    }
    return Lines(out.Text());
  }

  struct TPass {
    std::vector<std::string> Lines;
    size_t ManifestRequests = 0;
  };

  // Serves AManifest from a server of its own and runs a fresh updater until
  // its output holds ALines lines (or 20 s passed); the output is read once
  // the updater is gone, so that a late report would be in it too.
  static TPass OnePass(const std::string& AManifest, size_t ALines) {
    TStdoutCapture out;
    TLocalServer server;
    server.Http().Get(kManifestPath, [AManifest](const httplib::Request&, httplib::Response& res) {
      res.set_content(AManifest, "application/json");
    });
    server.Start();
    {
      TUpdateCore update;
      update.SetUpdatesRef(server.Url(kManifestPath));
      update.StartUpdate();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (Lines(out.Text()).size() < ALines && std::chrono::steady_clock::now() < deadline)
        DrainMainThreadQueue(std::chrono::milliseconds(20));
    }
    return {Lines(out.Text()), server.CountOf(kManifestPath)};
  }

  // The package cache of this user in the temporary folder.
  std::string CacheFolder() const { return FTmp.Path() + "kelto-updates-" + std::to_string(geteuid()); }
  std::string TempFile(const std::string& AName) const { return CacheFolder() + "/" + AName; }

  std::vector<std::string> TempFolderNames() const {
    std::vector<std::string> names;
    if (!fs::exists(CacheFolder())) return names;
    for (const auto& e : fs::directory_iterator(CacheFolder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string FOldTmp;
  TTempFolder FTmp;
  TLocalServer FServer;
  TStdoutCapture FOut;
};

const char kInfo[] = "Download update info";
const char kAvailableZero[] = "Available version: %s 1970-01-01 00:00:00";

std::string Available(const std::string& AVersion) {
  char text[256];
  std::snprintf(text, sizeof text, kAvailableZero, AVersion.c_str());
  return text;
}

struct ManifestCase {
  const char* name;
  std::string body;
  std::vector<std::string> lines;  // after "Download update info"
};

TEST_F(UpdateLoop, PrintsTheOutcomeOfEachManifest) {
  const std::string wait600 = "Start check with interval: 600000 ms";
  const std::string wait1d = "Start check with interval: 86400000 ms";
  const std::string failed = "Exception: impossible to get updates: ";
  const std::string entry = R"("path":"http://127.0.0.1:1/kelto.zip","timestamp":0)";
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
    const TPass pass = OnePass(c.body, c.lines.size() + 1);
    std::vector<std::string> expected{kInfo};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(pass.Lines, expected);
    EXPECT_EQ(pass.ManifestRequests, 1u);
  }
}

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
    const std::vector<std::string> lines = OnePass(c.body, 2).Lines;
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], kInfo);
    EXPECT_EQ(lines[1].rfind("Exception: impossible to get updates: " + c.message, 0), 0u) << lines[1];
    EXPECT_GT(lines[1].size(), std::string("Exception: impossible to get updates: ").size());
  }
}

TEST_F(UpdateLoop, StatusesWithoutAReasonAndRefusedAddresses) {
  TRawServer raw([](int fd) { SendAll(fd, "HTTP/1.1 418 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"); });
  TRawServer notFound([](int fd) {
    SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
  });
  TRawServer redirect([](int fd) {
    SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
  });
  // A port that was just free and is closed again.
  int closedPort;
  {
    TRawServer gone([](int) {});
    closedPort = gone.Port();
  }
  struct Case {
    std::string url;
    std::string line;
    bool prefixOnly;
  };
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
    RunUntil(update, {"Start check"});
    update.StartUpdate();
    WaitFor({"Start check"}, 2);
    EXPECT_EQ(FServer.CountOf(kManifestPath), 2u);
    const auto start = std::chrono::steady_clock::now();
    update.StopUpdate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    update.StopUpdate();
  }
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
    ASSERT_TRUE(WaitUntil([&] { return silent.Connections() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    update.StopUpdate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    DrainMainThreadQueue(std::chrono::milliseconds(0));
    EXPECT_EQ(out.Text().find("Exception"), std::string::npos) << out.Text();
    EXPECT_EQ(Lines(out.Text()).back(), inPackage ? "Download package: " + silent.Url("/kelto.zip") : kInfo);
  }
}

}  // namespace
}  // namespace kelto::testing

namespace kelto::testing {
namespace {

// A package the loop can download but not install: the archive has no entry
// named like this test program.
class UpdateDownload : public UpdateLoop {
 protected:
  void SetUp() override {
    UpdateLoop::SetUp();
    MakeZip(FTmp.Path() + "served.zip", {{"readme.txt", "not the program"}});
    FPackage = ReadWholeFile(FTmp.Path() + "served.zip");
    fs::remove(FTmp.Path() + "served.zip");
  }

  // Manifest for version 1.4.2 whose package lies at APath of AFrom, or of
  // FServer without one.
  void ServeNewer(const std::string& APath, const TRawServer* AFrom = nullptr) {
    FServer.Http().Get(kManifestPath, [this, APath, AFrom](const httplib::Request&, httplib::Response& res) {
      const std::string url = AFrom ? AFrom->Url(APath) : FServer.Url(APath);
      res.set_content(Manifest("{\"path\":\"" + url + R"(","version":"1.4.2","timestamp":0})"), "application/json");
    });
  }

  std::vector<std::string> NotInstalled(const std::string& AUrl, const std::string& AFile,
                                        const std::string& AReason) const {
    return {kInfo,
            Available("1.4.2"),
            "Download package: " + AUrl,
            "Update current version 1.4.1 to 1.4.2",
            "Install package: " + TempFile(AFile),
            "Package not installed: " + AReason,
            "Start check with interval: 86400000 ms"};
  }

  // Why FPackage is not installed.
  static std::string NoProgramIn(const std::string& APackage) {
    return "The package \"" + APackage + "\" holds no \"" + PackageFileName(TFolder::GetAppPath()) + "\"";
  }

  std::string FPackage;
};

TEST_F(UpdateDownload, AskAgainWithTheLastModifiedDateAndKeepTheFileOnNotModified) {
  // Expires lies in the future: a date taken from it would make every later
  // If-Modified-Since hide a replaced package.
  ServeNewer("/kelto.zip");
  FServer.Http().Get("/kelto.zip", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("If-Modified-Since")) {
      res.status = 304;
      return;
    }
    res.set_header("Expires", "Fri, 01 Jan 2100 00:00:00 GMT");
    res.set_header("Last-Modified", "Tue, 05 Mar 2024 14:03:09 GMT");
    res.set_content(FPackage, "application/zip");
  });
  FServer.Start();
  TUpdateCore update;
  update.SetUpdatesRef(FServer.Url(kManifestPath));
  EXPECT_EQ(RunUntil(update, {"Start check"}),
            NotInstalled(FServer.Url("/kelto.zip"), "kelto.zip", NoProgramIn(TempFile("kelto.zip"))));
  const std::string file = TempFile("kelto.zip");
  EXPECT_EQ(ReadWholeFile(file), FPackage);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1709647389);

  update.StartUpdate();
  WaitFor({"Start check"}, 2);
  const auto requests = FServer.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].IfModifiedSince, "");
  EXPECT_EQ(requests[3].IfModifiedSince, "Tue, 05 Mar 2024 14:03:09 GMT");
  EXPECT_EQ(ReadWholeFile(file), FPackage);
  EXPECT_EQ(TempFolderNames(), (std::vector<std::string>{"kelto.zip"}));
}

TEST_F(UpdateDownload, WithoutLastModifiedTheFileIsDatedByItsDownloadAndAFutureDateByNow) {
  std::atomic<bool> future{false};
  ServeNewer("/pkg/kelto.zip?v=2");
  FServer.Http().Get("/pkg/kelto.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Expires", "Fri, 01 Jan 2100 00:00:00 GMT");
    if (future.load()) res.set_header("Last-Modified", "Fri, 01 Jan 2100 00:00:00 GMT");
    res.set_content(FPackage, "application/zip");
  });
  FServer.Start();
  for (int pass = 1; pass <= 2; ++pass) {
    future = pass == 2;
    SCOPED_TRACE(pass == 1 ? "no Last-Modified" : "a Last-Modified in the future");
    fs::remove_all(CacheFolder());
    const std::time_t before = std::time(nullptr);
    const std::vector<std::string> lines = PassUntil({"Start check"}, pass);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(lines.size(), 7u * pass);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 7, lines.end()),
              NotInstalled(FServer.Url("/pkg/kelto.zip?v=2"), "kelto.zip?v=2", "Exec format error"));
    struct stat st {};
    ASSERT_EQ(stat(TempFile("kelto.zip?v=2").c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before);
    EXPECT_LE(st.st_mtime, after);
  }
}

TEST_F(UpdateDownload, TheSameBytesKeepTheirDateWhateverTheServerSays) {
  // A server that ignores If-Modified-Since and dates each answer anew.
  const std::string dates[] = {"Tue, 05 Mar 2024 14:03:09 GMT", "Wed, 06 Mar 2024 14:03:09 GMT"};
  const std::string packages[] = {FPackage, FPackage + " "};
  std::atomic<int> lastModified{0}, package{0};
  ServeNewer("/kelto.zip");
  FServer.Http().Get("/kelto.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Last-Modified", dates[lastModified.load()]);
    res.set_content(packages[package.load()], "application/zip");
  });
  FServer.Start();
  TUpdateCore update;
  update.SetUpdatesRef(FServer.Url(kManifestPath));
  RunUntil(update, {"Start check"});
  auto date = [this] {
    struct stat st {};
    return stat(TempFile("kelto.zip").c_str(), &st) == 0 ? st.st_mtime : 0;
  };
  EXPECT_EQ(date(), 1709647389);
  lastModified = 1;
  update.StartUpdate();
  WaitFor({"Start check"}, 2);
  EXPECT_EQ(date(), 1709647389);
  // Other bytes are another package, with the server's date.
  package = 1;
  update.StartUpdate();
  WaitFor({"Start check"}, 3);
  EXPECT_EQ(date(), 1709733789);
  EXPECT_EQ(FServer.CountOf("/kelto.zip"), 3u);
}

TEST_F(UpdateDownload, ACachedFileOthersCouldHaveWrittenIsFetchedAfresh) {
  ServeNewer("/kelto.zip");
  FServer.Http().Get("/kelto.zip", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(FPackage, "application/zip");
  });
  FServer.Start();
  const std::string file = TempFile("kelto.zip");
  WriteWholeFile(file, "planted");
  chmod(file.c_str(), 0666);
  TUpdateCore update;
  update.SetUpdatesRef(FServer.Url(kManifestPath));
  RunUntil(update, {"Start check"});
  const auto requests = FServer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].IfModifiedSince, "");
  EXPECT_EQ(ReadWholeFile(file), FPackage);
}

TEST_F(UpdateDownload, ACutTransferNeverBecomesThePackage) {
  // An earlier, complete package stays as it was.
  fs::create_directory(CacheFolder());
  chmod(CacheFolder().c_str(), 0700);
  const std::string file = TempFile("kelto.zip");
  WriteWholeFile(file, "earlier package");
  TRawServer cut([](int fd) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nExpires: Tue, 05 Mar 2024 14:03:09 GMT\r\n\r\n" +
                    std::string(500, 'x'));
  });
  ServeNewer("/kelto.zip", &cut);
  FServer.Start();
  const std::vector<std::string> lines = PassUntil({"Exception"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Download package: " + cut.Url("/kelto.zip"));
  EXPECT_EQ(lines[3].rfind("Exception: impossible to download update: transfer closed", 0), 0u) << lines[3];
  EXPECT_EQ(ReadWholeFile(file), "earlier package");
  EXPECT_EQ(TempFolderNames(), (std::vector<std::string>{"kelto.zip"}));
}

TEST_F(UpdateDownload, FailuresCarryTheDownloadPrefix) {
  FServer.Http().Get("/missing.zip", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  FServer.Http().Get("/folder/", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(FPackage, "application/zip");
  });
  FServer.Http().Get("/moved.zip", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  std::string path;
  FServer.Http().Get(kManifestPath, [&path](const httplib::Request&, httplib::Response& res) {
    res.set_content(Manifest("{\"path\":\"" + path + R"(","version":"1.4.2","timestamp":0})"), "application/json");
  });
  FServer.Start();
  struct Case {
    std::string path;
    std::string message;  // start of the text after the prefix
  };
  const std::vector<Case> cases = {
      {FServer.Url("/missing.zip"), "Not Found"},
      {FServer.Url("/folder/"), ""},  // the temporary folder itself cannot become the package
      {"file:///etc/passwd", "Protocol \"file\" not supported"},
      {FServer.Url("/moved.zip"), "Protocol \"file\" not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    path = c.path;
    const auto lines = CapturedPass({"Exception"});
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[2], "Download package: " + c.path);
    EXPECT_EQ(lines[3].rfind("Exception: impossible to download update: " + c.message, 0), 0u) << lines[3];
    EXPECT_GT(lines[3].size(), std::string("Exception: impossible to download update: ").size());
  }
  EXPECT_EQ(TempFolderNames(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelto::testing

namespace kelto::testing {
namespace {

TEST_F(UpdateDownload, APackageThatIsNoArchiveIsNotInstalledAndTriedAgainTheNextDay) {
  ServeNewer("/kelto.zip");
  FServer.Http().Get("/kelto.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not an archive", "application/zip");
  });
  FServer.Start();
  const std::vector<std::string> lines = PassUntil({"Start check", "Exception"});
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "Install package: " + TempFile("kelto.zip"));
  EXPECT_EQ(lines[5].rfind("Package not installed: Cannot open the package \"" + TempFile("kelto.zip") + "\": ", 0), 0u)
      << lines[5];
  EXPECT_EQ(lines[6], "Start check with interval: 86400000 ms");
}

TEST_F(UpdateDownload, TheCacheIsAFolderOfTheUserAloneAndNothingElseIsUsed) {
  ServeNewer("/kelto.zip");
  FServer.Http().Get("/kelto.zip", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(FPackage, "application/zip");
  });
  FServer.Start();
  const std::string elsewhere = FTmp.Path() + "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool used;
  };
  const std::vector<Case> cases = {
      {"Missing", [] {}, true},
      {"OursButOpen", [&] { fs::create_directory(CacheFolder()); chmod(CacheFolder().c_str(), 0777); }, true},
      {"ALink", [&] { fs::create_directory(elsewhere); fs::create_directory_symlink(elsewhere, CacheFolder()); }, false},
      {"AFile", [&] { WriteWholeFile(CacheFolder(), "x"); }, false},
      {"AnotherUsers", [&] { fs::create_directory(CacheFolder()); ASSERT_EQ(chown(CacheFolder().c_str(), 4242, 4242), 0); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(CacheFolder());
    fs::remove_all(elsewhere);
    c.prepare();
    const auto lines = CapturedPass({"Start check", "Exception"});
    ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
    if (c.used) {
      struct stat st {};
      ASSERT_EQ(lstat(CacheFolder().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(ReadWholeFile(TempFile("kelto.zip")), FPackage);
    } else {
      EXPECT_EQ(lines[3].rfind("Exception: impossible to download update: Cannot use the package folder \"" +
                                   CacheFolder() + "\": ",
                               0),
                0u)
          << lines[3];
      EXPECT_FALSE(fs::exists(elsewhere + "/kelto.zip"));
    }
  }
}

TEST_F(UpdateDownload, APackageAnnouncedBeyond256MiBIsRefusedBeforeItComesAndTriedAgainTheNextDay) {
  // The publisher replaces the package between the two checks.
  std::atomic<int> asked{0};
  TRawServer package([&](int fd) {
    if (asked++ == 0)
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n" + std::string(1000, 'x'));
    else
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(FPackage.size()) +
                      "\r\nConnection: close\r\n\r\n" + FPackage);
  });
  ServeNewer("/kelto.zip", &package);
  FServer.Start();
  TUpdateCore update;
  update.SetUpdatesRef(FServer.Url(kManifestPath));
  update.Tune({.SameVersionInterval = 600000, .OtherVersionInterval = 50});
  const std::vector<std::string> lines = RunUntil(update, {"Start check"}, 2);
  update.StopUpdate();
  ASSERT_GE(lines.size(), 12u) << ::testing::PrintToString(lines);
  const std::string url = package.Url("/kelto.zip");
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{kInfo, Available("1.4.2"), "Download package: " + url,
                                      "Package not installed: The package is larger than 256 MiB",
                                      "Start check with interval: 50 ms"}));
  const std::vector<std::string> next = NotInstalled(url, "kelto.zip", NoProgramIn(TempFile("kelto.zip")));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.begin() + 11),
            std::vector<std::string>(next.begin(), next.end() - 1));
  EXPECT_EQ(lines[11], "Start check with interval: 50 ms");
  EXPECT_EQ(ReadWholeFile(TempFile("kelto.zip")), FPackage);
}

TEST_F(UpdateDownload, AnHttpsManifestNeverLeadsToAPlainHttpPackage) {
  const std::string cert = FTmp.Path() + "cert.pem", key = FTmp.Path() + "key.pem";
  MakeCertificate(cert, key);
  FServer.Http().Get("/kelto.zip", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(FPackage, "application/zip");
  });
  FServer.Start();
  httplib::SSLServer secure(cert.c_str(), key.c_str());
  ASSERT_TRUE(secure.is_valid());
  const int port = secure.bind_to_any_port("127.0.0.1");
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  Mutex lock;
  std::string path;  // guarded by lock: the server's threads read it
  secure.Get(kManifestPath, [&](const httplib::Request&, httplib::Response& res) {
    MutexLock hold(lock);
    res.set_content(Manifest("{\"path\":\"" + path + R"(","version":"1.4.2","timestamp":0})"), "application/json");
  });
  secure.Get("/kelto.zip", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(FPackage, "application/zip");
  });
  std::thread serving([&] { secure.listen_after_bind(); });
  ASSERT_TRUE(WaitUntil([&] { return secure.is_running(); }));
  const std::string refused = "The package's address must be https, as the manifest's is";
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {FServer.Url("/kelto.zip"), refused},
      {"HTTP" + FServer.Url("/kelto.zip").substr(4), refused},
      {"ftp://127.0.0.1/kelto.zip", refused},
      {"HTTPS" + (base + "/kelto.zip").substr(5), NoProgramIn(TempFile("kelto.zip"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      MutexLock hold(lock);
      path = c.path;
    }
    TStdoutCapture out;
    {
      TUpdateCore update;
      update.SetUpdatesRef(base + kManifestPath);
      TUpdateTuning tuning;
      tuning.CAInfo = cert;
      update.Tune(tuning);
      update.StartUpdate();
      WaitUntil([&] {
        DrainMainThreadQueue(std::chrono::milliseconds(10));
        return out.Text().find("Start check") != std::string::npos || out.Text().find("Exception") != std::string::npos;
      });
    }
    const std::vector<std::string> lines = Lines(out.Text());
    ASSERT_GE(lines.size(), 4u) << out.Text();
    EXPECT_EQ(lines[2], "Download package: " + c.path);
    EXPECT_EQ(lines.back(), "Start check with interval: 86400000 ms");
    EXPECT_EQ(lines[lines.size() - 2], "Package not installed: " + c.reason);
  }
  EXPECT_EQ(FServer.CountOf("/kelto.zip"), 0u);
  secure.stop();
  serving.join();
}

TEST_F(UpdateDownload, AProgramThatHangsIsGivenUpAndTheSamePackageIsNotTriedAgain) {
  // The first package's program never answers; the publisher then puts a
  // new package at the address.
  const std::string programName = PackageFileName(TFolder::GetAppPath());
  auto package = [&](const std::string& AScript) {
    MakeZip(FTmp.Path() + "made.zip", {{programName, AScript}});
    std::string bytes = ReadWholeFile(FTmp.Path() + "made.zip");
    fs::remove(FTmp.Path() + "made.zip");
    return bytes;
  };
  const std::string packages[] = {package("#!/bin/sh\nsleep 60\n"), package("#!/bin/sh\nexit 4\n")};
  std::atomic<int> current{0};
  ServeNewer("/kelto.zip");
  FServer.Http().Get("/kelto.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Last-Modified", current.load() == 0 ? "Tue, 05 Mar 2024 14:03:09 GMT" : "Wed, 06 Mar 2024 14:03:09 GMT");
    res.set_content(packages[current.load()], "application/zip");
  });
  FServer.Start();
  TUpdateTuning tuning;
  tuning.OtherVersionInterval = 50;
  tuning.ProgramCheckTime = std::chrono::milliseconds(500);
  const std::string executable = TempFile(programName);
  const std::string already = "Package already installed: " + TempFile("kelto.zip");
  {
    TUpdateCore update;
    update.SetUpdatesRef(FServer.Url(kManifestPath));
    update.Tune(tuning);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::string> lines = RunUntil(update, {"Start check"}, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    update.StopUpdate();
    ASSERT_GE(lines.size(), 12u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[5], "Package not installed: The program \"" + executable + "\" did not answer within 500 ms");
    EXPECT_EQ(lines[10], already);
  }
  // A restart leaves it alone too; a new package at the address is tried.
  for (const int served : {0, 1}) {
    current = served;
    const std::vector<std::string> lines = CapturedPass({"Start check"});
    ASSERT_EQ(lines.size(), served == 0 ? 5u : 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[served == 0 ? 3 : 5], served == 0 ? already
                                                      : "Package not installed: The program \"" + executable +
                                                            "\" ended with status 4");
  }
}

TEST(UpdateWithoutAddress, SaysSoAndRunsNoThread) {
  auto threads = [] {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  TStdoutCapture out;
  const size_t before = threads();
  {
    TUpdateCore update;
    update.SetUpdatesRef("");
    update.StartUpdate();
    EXPECT_EQ(threads(), before);
    update.StopUpdate();
  }
  DrainMainThreadQueue(std::chrono::milliseconds(0));
  EXPECT_EQ(Lines(out.Text()), std::vector<std::string>{"No update address in this build: updates are not checked"});
}

}  // namespace
}  // namespace kelto::testing
