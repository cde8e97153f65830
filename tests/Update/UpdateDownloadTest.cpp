// The check loop's downloads: conditional requests, the package's date, cut
// transfers, refused addresses and the cache folder.
#include <atomic>
#include <filesystem>

#include "Update/UpdateLoopKit.h"

namespace kelto::testing {
namespace {

// The first pass downloads without a condition and stores Last-Modified as the file's modification
// time. The second pass must send that date as If-Modified-Since, get 304, and keep the file.
TEST_F(UpdateDownload, AskAgainWithTheLastModifiedDateAndKeepTheFileOnNotModified) {
  // Expires lies in the future: a date taken from it would make every later
  // If-Modified-Since hide a replaced package.
  ServeNewer("/kelto.zip");
  FServer.Http().Get("/kelto.zip", [this](const httplib::Request& req, httplib::Response& res) {
    // Any conditional request gets 304 with no body, so on the second pass the package can only
    // come from the cache.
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
  // 1709647389 is the Last-Modified header in epoch seconds; the HTTP date tests convert between
  // the two.
  EXPECT_EQ(st.st_mtime, 1709647389);

  update.StartUpdate();
  WaitFor({"Start check"}, 2);
  const auto requests = FServer.Requests();
  // Each pass asks for the manifest and then the package, so entries 1 and 3 are the package
  // requests.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].IfModifiedSince, "");
  EXPECT_EQ(requests[3].IfModifiedSince, "Tue, 05 Mar 2024 14:03:09 GMT");
  EXPECT_EQ(ReadWholeFile(file), FPackage);
  // Only the package remains in the cache; a 304 leaves no temporary file behind.
  EXPECT_EQ(TempFolderNames(), (std::vector<std::string>{"kelto.zip"}));
}

// Pass 1 sends no Last-Modified, and pass 2 sends one in the future. In both, the modification
// time must fall between the clock readings taken before and after the pass, so neither Expires
// nor the future date is used.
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
    // Emptying the cache makes each pass download unconditionally.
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

// In the second pass only the server's date changes, so the file keeps its first date. In the
// third pass the bytes gain a trailing space and take the server's second date: 1709733789, which
// is 1709647389 + 86400.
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
    // Returns 0 when the file is missing, so a lost file fails the comparisons.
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
  // All three passes downloaded the package, so keeping a date depends on comparing the bytes, not
  // on skipping the download.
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
  // Mode 0666 lets other users write the file. Such a file is neither used for a conditional
  // request nor kept; it is downloaded again and replaced.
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
  // A folder with mode 0700 is one the cache accepts, so only the cut transfer decides the
  // outcome.
  chmod(CacheFolder().c_str(), 0700);
  const std::string file = TempFile("kelto.zip");
  WriteWholeFile(file, "earlier package");
  // The server announces 100000 bytes, sends 500, and closes the connection.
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
    // The result must be longer than the prefix alone, so even the /folder/ case, whose expected
    // message is empty, must carry some reason.
    EXPECT_GT(lines[3].size(), std::string("Exception: impossible to download update: ").size());
  }
  // No case left any file in the cache.
  EXPECT_EQ(TempFolderNames(), std::vector<std::string>{});
}


// A missing folder is created, and an own folder with mode 0777 is used and tightened. A symlink,
// a regular file, or a folder owned by uid 4242 is refused with a message, and nothing is written
// through the link.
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
      // lstat is used rather than stat so that a symlink would show as a link, not as its target
      // folder.
      ASSERT_EQ(lstat(CacheFolder().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // Masking with 07777 keeps the setuid, setgid and sticky bits too, so 0700 means exactly
      // owner-only access.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(ReadWholeFile(TempFile("kelto.zip")), FPackage);
    } else {
      EXPECT_EQ(lines[3].rfind("Exception: impossible to download update: Cannot use the package folder \"" +
                                   CacheFolder() + "\": ",
                               0),
                0u)
          << lines[3];
      // The link must not have been followed into the other folder.
      EXPECT_FALSE(fs::exists(elsewhere + "/kelto.zip"));
    }
  }
}
}  // namespace
}  // namespace kelto::testing
