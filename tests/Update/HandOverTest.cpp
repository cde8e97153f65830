// The node's own update, end to end: the real executable asks the manifest
// address compiled into this build, which inside a private network namespace
// belongs to the test's server alone, downloads the package and hands itself
// over to it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>

#include "Platform/Sync.h"
#include "Update/HandOverKit.h"
#include "Web/HttpTestClient.h"

namespace kelto::testing {
namespace {

TEST_F(HandOver, TheNodeBecomesTheNewExecutableWithNothingOfItsOwnLeft) {
  // The manifest is answered only once a client holds an idle connection to
  // the HTTP API, so a connection thread of the node sits in a read while it
  // hands over.
  std::atomic<bool> connected{false};
  ServeManifest("1.4.2", "1.4.2", &connected);
  ServePackage(ProbePackage());
  FServer.Start(FPort);

  auto started = StartNode();
  NodeProcess& node = *started;
  ASSERT_TRUE(node.WaitForLine("Download update info")) << node.Output() << node.Errors();
  int idle = -1;
  ASSERT_TRUE(WaitUntil([&] { return (idle = ConnectLoopback(kHttpPort)) >= 0; }));
  connected = true;
  ASSERT_TRUE(node.WaitForLine("probe end")) << node.Output() << node.Errors();
  EXPECT_EQ(node.Wait(), 0);
  close(idle);

  const std::string package = FCache + "/kelto.zip";
  const std::vector<std::string> lines = UpdaterLines(node.Output());
  ASSERT_EQ(lines.size(), 6u) << node.Output();
  EXPECT_EQ(lines[0], "Download update info");
  EXPECT_EQ(lines[1].rfind("Available version: 1.4.2 ", 0), 0u);
  EXPECT_EQ(lines[2], "Download package: " + FServer.Url("/kelto.zip"));
  EXPECT_EQ(lines[3], "Update current version 1.4.1 to 1.4.2");
  EXPECT_EQ(lines[4], "Install package: " + package);
  EXPECT_EQ(lines[5].rfind("probe pid ", 0), 0u);
  const TProbeRecord record = ReadProbe(node.Output());
  EXPECT_TRUE(record.Complete);
  EXPECT_EQ(record.Pid, node.Pid());
  EXPECT_EQ(record.Args, (std::vector<std::string>{FCache + "/kelto", "update", FProgram, package}));
  EXPECT_EQ(record.Env, std::to_string(OwnEnvironment().size()));
  EXPECT_EQ(record.Fds, " 0 1 2");
  EXPECT_EQ(record.SigBlk, "0000000000000000");
}

TEST_F(HandOver, TheUpdatedNodeRunsInTheSameProcessOnTheSamePortAndStopsOnSigterm) {
  const std::string binary = ReadFast(KELTO_BINARY);
  ServeManifest("1.4.2", "1.4.1");
  // Stored: compressing the program would take longer than the whole update.
  ServePackage(Zip({{"kelto", binary, false, true}}));
  FServer.Start(FPort);

  auto started = StartNode();
  NodeProcess& node = *started;
  ASSERT_TRUE(node.WaitForLine("Start check with interval: 600000 ms", 60000)) << node.Output() << node.Errors();
  const std::string out = node.Output();
  const std::string banner = "Vaskor Light Node version 1.4.1.\n";
  ASSERT_NE(out.find(banner), out.rfind(banner)) << out;
  EXPECT_NE(out.find("Install package: " + FCache + "/kelto.zip\n"), std::string::npos);

  EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(node.Pid()) + "/cmdline"), FProgram + std::string("\0updated\0", 9));
  EXPECT_EQ(EnvironmentOf(node.Pid()), OwnEnvironment());
  EXPECT_TRUE(ReadFast(FProgram) == binary);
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

TEST_F(HandOver, APackageThatCannotBeInstalledLeavesTheNodeRunningAndSaysWhy) {
  const std::string zipped = FCache + "/kelto.zip";
  struct Case {
    const char* name;
    std::string bytes;
    bool zip;
    std::string reason;  // after "Package not installed: "
  };
  const std::vector<Case> cases = {
      {"NoProgramEntry", Zip({{"readme.txt", "x"}}), true, "The package \"" + zipped + "\" holds no \"kelto\""},
      {"EntryInAnotherCase", Zip({{"KELTO", ReadWholeFile(KELTO_UPDATE_PROBE)}}), true,
       "The package \"" + zipped + "\" holds no \"kelto\""},
      {"ProgramInAFolder", Zip({{"sub/kelto", ReadWholeFile(KELTO_UPDATE_PROBE)}}), true,
       "The package \"" + zipped + "\" holds no \"kelto\""},
      {"UnsafeEntry", Zip({{"../evil", "x"}, {"kelto", ReadWholeFile(KELTO_UPDATE_PROBE)}}), true,
       "The package \"" + zipped + "\" holds an unsafe entry name \"../evil\""},
      {"ALink", Zip({{"kelto", ReadWholeFile(KELTO_UPDATE_PROBE)}, {"passwd", "/etc/passwd", true}}), true,
       "The package \"" + zipped + "\" holds a link \"passwd\""},
      {"NotAProgram", "just text\n", false, "Exec format error"},
      {"NotAnArchive", "just text\n", true, "Cannot open the package \"" + zipped + "\": Not a zip archive"},
      {"DamagedExtraEntry", Damaged(Zip({{"extra.txt", std::string(5000, 'e'), false, true},
                                         {"kelto", ReadWholeFile(KELTO_UPDATE_PROBE)}}),
                                    std::string(5000, 'e')),
       true, "Cannot read the package: CRC error"},
  };
  // The case being served: the server's threads read it while this one moves
  // on to the next. A copy, locked once more as it goes, after every answer
  // given (the cases themselves go unlocked).
  struct TServed {
    ~TServed() { MutexLock hold(Lock); }
    Mutex Lock;
    std::string Bytes GUARDED_BY(Lock);
    bool Zip GUARDED_BY(Lock) = true;
  } served;
  FServer.Http().Get(FManifestPath, [&](const httplib::Request&, httplib::Response& res) {
    bool zip;
    {
      MutexLock hold(served.Lock);
      zip = served.Zip;
    }
    res.set_content("{\"linux-console-x64\":{\"path\":\"" + FServer.Url(zip ? "/kelto.zip" : "/kelto") +
                        "\",\"version\":\"1.4.2\",\"timestamp\":0}}",
                    "application/json");
  });
  for (const char* path : {"/kelto.zip", "/kelto"})
    FServer.Http().Get(path, [&](const httplib::Request&, httplib::Response& res) {
      MutexLock hold(served.Lock);
      res.set_content(served.Bytes, "application/octet-stream");
    });
  FServer.Start(FPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock hold(served.Lock);
      served.Bytes = c.bytes;
      served.Zip = c.zip;
    }
    auto started = StartNode();
    NodeProcess& node = *started;
    ASSERT_TRUE(node.WaitForLine("Start check with interval: 86400000 ms")) << node.Output() << node.Errors();
    const std::string package = FCache + (c.zip ? "/kelto.zip" : "/kelto");
    EXPECT_NE(WithoutRunningLine(node.Output())
                  .find("Install package: " + package + "\nPackage not installed: " + c.reason + "\n"),
              std::string::npos)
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

TEST_F(HandOver, APackageIsHandedOverToOnceAndTheNodeKeepsItsFolderAndEnvironment) {
  // Started through a link whose target lies elsewhere, with a time zone of
  // its own, the node is handed a package whose program is no newer: the
  // manifest goes on announcing 1.4.2.
  const std::string target = FTmp.Path() + "real/kelto";
  fs::create_directories(FTmp.Path() + "real");
  fs::rename(FProgram, target);
  fs::create_symlink(target, FProgram);
  setenv("TZ", "Asia/Tokyo", 1);
  const std::string binary = ReadFast(KELTO_BINARY);
  ServeManifest("1.4.2", "1.4.2");
  ServePackage(Zip({{"kelto", binary, false, true}}));
  FServer.Start(FPort);

  auto started = StartNode();
  NodeProcess& node = *started;
  ASSERT_TRUE(node.WaitForLine("Package already installed: " + FCache + "/kelto.zip", 60000))
      << node.Output() << node.Errors();
  ASSERT_TRUE(node.WaitForLine("Start check with interval: 86400000 ms")) << node.Output();
  EXPECT_EQ(FServer.CountOf("/kelto.zip"), 2u);
  EXPECT_EQ(FServer.CountOf(FManifestPath), 2u);
  // One hand-over, then the same package was reported and left alone.
  const std::vector<std::string> lines = UpdaterLines(node.Output());
  ASSERT_EQ(lines.size(), 10u) << node.Output();
  EXPECT_EQ(lines[4], "Install package: " + FCache + "/kelto.zip");
  EXPECT_EQ(lines[5], "Download update info");
  EXPECT_EQ(lines[7], "Download package: " + FServer.Url("/kelto.zip"));
  EXPECT_EQ(lines[8], "Package already installed: " + FCache + "/kelto.zip");

  // The link became the new program; its old target is untouched; the files
  // stay beside the link, so the updated node has the same keys.
  EXPECT_FALSE(fs::is_symlink(FProgram));
  EXPECT_TRUE(ReadFast(FProgram) == binary);
  EXPECT_TRUE(fs::exists(FDir + "/keys"));
  EXPECT_FALSE(fs::exists(FTmp.Path() + "real/keys"));
  std::vector<std::string> keyLines;
  for (const auto& line : Lines(node.Output()))
    if (line.rfind("Keys from the file ", 0) == 0) keyLines.push_back(line);
  ASSERT_EQ(keyLines.size(), 2u) << node.Output();
  EXPECT_EQ(keyLines[0], keyLines[1]);
  const auto environment = EnvironmentOf(node.Pid());
  EXPECT_NE(std::find(environment.begin(), environment.end(), "TZ=Asia/Tokyo"), environment.end());
  EXPECT_EQ(environment, OwnEnvironment());

  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_NE(node.Output().find("Terminating node...\n"), std::string::npos) << node.Output();
}

TEST_F(HandOver, AStopSignalWhileThePackageArrivesWinsOverTheHandOver) {
  const std::string package = ProbePackage();
  std::atomic<bool> held{false}, release{false};
  ServeManifest("1.4.2", "1.4.2");
  // All but the last bytes, then the rest once the node was told to stop.
  FServer.Http().Get("/kelto.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(package.size(), "application/zip",
                             [&](size_t AOffset, size_t, httplib::DataSink& ASink) {
                               if (AOffset == 0) {
                                 ASink.write(package.data(), package.size() - 10);
                                 held = true;
                                 WaitUntil([&] { return release.load(); });
                                 return true;
                               }
                               ASink.write(package.data() + AOffset, package.size() - AOffset);
                               return true;
                             });
  });
  FServer.Start(FPort);

  auto started = StartNode();
  NodeProcess& node = *started;
  ASSERT_TRUE(WaitUntil([&] { return held.load(); })) << node.Output() << node.Errors();
  const auto signalled = std::chrono::steady_clock::now();
  node.Signal(SIGTERM);
  ASSERT_TRUE(node.WaitForLine("Terminating node..."));
  release = true;
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
  EXPECT_EQ(node.Output().find("probe"), std::string::npos) << node.Output();
  EXPECT_EQ(node.Output().find("Install package:"), std::string::npos) << node.Output();
}

TEST_F(HandOver, AFailedUpdaterStartsTheOldProgramWhichDoesNotTakeTheSamePackageAgain) {
  // What only the updater mode finds: a file where the package has a folder.
  const std::string binary = ReadFast(KELTO_BINARY);
  const std::string old = binary + "old program";
  WriteWholeFile(FProgram, old);
  WriteWholeFile(FDir + "/sub", "a file");
  ServeManifest("1.4.2", "1.4.2");
  ServePackage(Zip({{"kelto", binary, false, true}, {"sub/extra.txt", "x"}}));
  FServer.Start(FPort);

  auto started = StartNode();
  NodeProcess& node = *started;
  ASSERT_TRUE(node.WaitForLine("Package already installed: " + FCache + "/kelto.zip", 60000))
      << node.Output() << node.Errors();
  EXPECT_EQ(node.Errors().find("Update failed: "), 0u) << node.Errors();
  EXPECT_TRUE(ReadFast(FProgram) == old);
  EXPECT_EQ(ReadWholeFile(FDir + "/sub"), "a file");
  EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(node.Pid()) + "/cmdline"), FProgram + std::string("\0updated\0", 9));
  size_t installs = 0;
  for (const auto& line : UpdaterLines(node.Output())) installs += line.rfind("Install package: ", 0) == 0;
  EXPECT_EQ(installs, 1u);
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

TEST_F(HandOver, AProgramFolderThatCannotBeWrittenIsFoundBeforeTheHandOver) {
  // A read-only mount stops root as well; it is made in a mount namespace of
  // this thread's own, once the node is running there.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  std::atomic<bool> readOnly{false};
  ServeManifest("1.4.2", "1.4.2", &readOnly);
  ServePackage(ProbePackage());
  FServer.Start(FPort);

  auto started = StartNode();
  NodeProcess& node = *started;
  ASSERT_TRUE(node.WaitForLine("Download update info")) << node.Output() << node.Errors();
  ASSERT_EQ(mount(FDir.c_str(), FDir.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, FDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  readOnly = true;
  ASSERT_TRUE(node.WaitForLine("Start check with interval: 86400000 ms")) << node.Output() << node.Errors();
  EXPECT_NE(node.Output().find("\nPackage not installed: Cannot create a file in \"" + FDir +
                               "\": Read-only file system\n"),
            std::string::npos)
      << node.Output();
  EXPECT_EQ(node.Output().find("probe"), std::string::npos);
  EXPECT_FALSE(node.Exited());
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  umount2(FDir.c_str(), MNT_DETACH);
}

// The temporary folder becomes a tmpfs with AFlags and AOptions, in a mount
// namespace of this thread's own (the nodes it starts share it).
void MountTemporaryFolder(const std::string& AFolder, unsigned long AFlags, const char* AOptions) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", AFolder.c_str(), "tmpfs", AFlags, AOptions), 0);
}

TEST_F(HandOver, ATemporaryFolderThatCannotStartThePackageSaysWhy) {
  MountTemporaryFolder(FDownloads, MS_NOEXEC, "mode=0755");
  ServeManifest("1.4.2", "1.4.2");
  ServePackage(ProbePackage());
  FServer.Start(FPort);
  auto started = StartNode();
  NodeProcess& node = *started;
  ASSERT_TRUE(node.WaitForLine("Start check with interval: 86400000 ms")) << node.Output() << node.Errors();
  EXPECT_NE(WithoutRunningLine(node.Output())
                .find("Install package: " + FCache + "/kelto.zip\nPackage not installed: Permission denied\n"),
            std::string::npos)
      << node.Output();
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  umount2(FDownloads.c_str(), MNT_DETACH);
}

TEST_F(HandOver, ADownloadNeverTakesTheTemporaryFoldersLastFreeBytes) {
  // 24 MiB free, and a package of 12 MiB: it would fit, but leave too little.
  MountTemporaryFolder(FDownloads, 0, "size=24m,mode=0755");
  std::string noise(12 << 20, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  ServeManifest("1.4.2", "1.4.2");
  ServePackage(noise);
  FServer.Start(FPort);
  auto started = StartNode();
  NodeProcess& node = *started;
  ASSERT_TRUE(node.WaitForLine("Exception: impossible to download update: Not enough free space in \"" + FCache + "\""))
      << node.Output() << node.Errors();
  EXPECT_FALSE(fs::exists(FCache + "/kelto.zip"));
  EXPECT_TRUE(fs::is_empty(FCache));
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  umount2(FDownloads.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace kelto::testing
