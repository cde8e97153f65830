// Packages the check loop refuses and looks at again the next day: one that
// is no archive, one too large, an http package named by an https manifest,
// and one whose program does not answer its check in time.
#include <atomic>
#include <filesystem>

#include "Platform/Sync.h"
#include "Update/UpdateLoopKit.h"

namespace kelto::testing {
namespace {

// The manifest from ServeNewer points to /kelto.zip, which is served as plain text. The download
// succeeds, but opening the file as an archive fails, and the next check is scheduled a day later
// (86400000 ms).
TEST_F(UpdateDownload, APackageThatIsNoArchiveIsNotInstalledAndTriedAgainTheNextDay) {
  ServeNewer("/kelto.zip");
  FServer.Http().Get("/kelto.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not an archive", "application/zip");
  });
  FServer.Start();
  const std::vector<std::string> lines = PassUntil({"Start check", "Exception"});
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "Install package: " + TempFile("kelto.zip"));
  // Only the prefix is compared, because the test does not fix the reason text after the colon.
  EXPECT_EQ(lines[5].rfind("Package not installed: Cannot open the package \"" + TempFile("kelto.zip") + "\": ", 0), 0u)
      << lines[5];
  EXPECT_EQ(lines[6], "Start check with interval: 86400000 ms");
}

// The first answer announces 268435457 bytes, one more than 256 MiB (268435456), but sends only
// 1000, so the refusal must come from the header. Later answers carry the real package with
// Connection: close.
TEST_F(UpdateDownload, APackageAnnouncedBeyond256MiBIsRefusedBeforeItComesAndTriedAgainTheNextDay) {
  // The publisher replaces the package between the two checks.
  std::atomic<int> asked{0};
  TRawServer package([&](int fd) {
    // asked++ == 0 holds only for the first connection; every later request gets the real package.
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
  // A 50 ms interval after a refusal makes the retry come quickly, so both passes fit in one test.
  update.Tune({.SameVersionInterval = 600000, .OtherVersionInterval = 50});
  // The argument 2 waits for the second "Start check", so the lines cover both the refused pass
  // and the retry.
  const std::vector<std::string> lines = RunUntil(update, {"Start check"}, 2);
  update.StopUpdate();
  ASSERT_GE(lines.size(), 12u) << ::testing::PrintToString(lines);
  const std::string url = package.Url("/kelto.zip");
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{kInfo, Available("1.4.2"), "Download package: " + url,
                                      "Package not installed: The package is larger than 256 MiB",
                                      "Start check with interval: 50 ms"}));
  // The retry downloads the real package, which contains no program. It ends like NotInstalled's
  // lines except the last one, which is checked separately because this loop is tuned to 50 ms.
  const std::vector<std::string> next = NotInstalled(url, "kelto.zip", NoProgramIn(TempFile("kelto.zip")));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.begin() + 11),
            std::vector<std::string>(next.begin(), next.end() - 1));
  EXPECT_EQ(lines[11], "Start check with interval: 50 ms");
  // The cache holds the second package, so the refused first answer left nothing behind.
  EXPECT_EQ(ReadWholeFile(TempFile("kelto.zip")), FPackage);
}

// Each case serves an https manifest whose path is the case's address. http in any letter case and
// ftp are refused before any download. An HTTPS address in capitals is accepted and fails only
// later, because the package holds no program.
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
    // The capture covers this case alone; the TUpdateCore in the inner block is destroyed before
    // the text is read.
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
  // No case reached the plain http server, so every refusal happened before a request was sent.
  EXPECT_EQ(FServer.CountOf("/kelto.zip"), 0u);
  secure.stop();
  serving.join();
}

// The first package's script sleeps 60 s, beyond the 500 ms ProgramCheckTime, so it is given up.
// The second exits with status 4. Each is served with its own Last-Modified.
TEST_F(UpdateDownload, AProgramThatHangsIsGivenUpAndTheSamePackageIsNotTriedAgain) {
  // The first package's program never answers; the publisher then puts a
  // new package at the address.
  const std::string programName = PackageFileName(TFolder::GetAppPath());
  // Builds a zip with one entry, named like the app's program file and holding the given script.
  // It returns the zip's bytes and deletes the zip from disk.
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
    // The 10 s bound shows the 60-second sleep was not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    update.StopUpdate();
    ASSERT_GE(lines.size(), 12u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[5], "Package not installed: The program \"" + executable + "\" did not answer within 500 ms");
    // The second pass reports the same file as already installed, so a package given up once is
    // not run again.
    EXPECT_EQ(lines[10], already);
  }
  // A restart leaves it alone too; a new package at the address is tried.
  for (const int served : {0, 1}) {
    current = served;
    const std::vector<std::string> lines = CapturedPass({"Start check"});
    // With 0 the same package is still already installed, a five-line pass. With 1 the new bytes
    // make it a new package, which is run and ends with status 4.
    ASSERT_EQ(lines.size(), served == 0 ? 5u : 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[served == 0 ? 3 : 5], served == 0 ? already
                                                      : "Package not installed: The program \"" + executable +
                                                            "\" ended with status 4");
  }
}
}  // namespace
}  // namespace kelto::testing
