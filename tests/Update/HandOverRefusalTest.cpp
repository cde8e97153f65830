// What keeps a node from being stranded or skipped by an update, through the
// real executable: a package whose program cannot run is refused and left
// alone, and one package updates each node of a user once.
#include <signal.h>

#include "Platform/Sync.h"
#include "Update/HandOverKit.h"
#include "Web/HttpTestClient.h"

namespace kelto::testing {
namespace {

TEST_F(HandOver, APackageWhoseProgramCannotRunLeavesTheNodeServingAndIsNotTriedAgain) {
  const std::string program = FCache + "/kelto";
  struct Case {
    const char* name;
    std::string content;  // the package's program
    std::string reason;   // the start of the text after "Package not installed: "
  };
  const std::vector<Case> cases = {
      {"MissingInterpreter", "#!/nonexistent\n", "No such file or directory"},
      {"MissingLibrary", ReadFast(KELTO_PROBE_NEEDS_LIBRARY),
       "The program \"" + program + "\" ended with status 127: " + program +
           ": error while loading shared libraries: libkelto_probe_missing.so"},
      {"ExitsAtOnce", "#!/bin/sh\necho 'cannot start: broken' >&2\nexit 3\n",
       "The program \"" + program + "\" ended with status 3: cannot start: broken"},
      {"NotAProgram", "just bytes\n", "Exec format error"},
      {"AnswersSomethingElse", "#!/bin/sh\necho hello\n", "The program \"" + program + "\" did not answer its check: hello"},
      {"Crashes", "#!/bin/sh\nkill -SEGV $$\n", "The program \"" + program + "\" ended by signal SIGSEGV"},
  };
  Mutex lock;
  std::string package;  // guarded by lock: the server's threads read it
  ServeManifest("1.4.2", "1.4.2");
  FServer.Http().Get("/kelto.zip", [&](const httplib::Request&, httplib::Response& res) {
    MutexLock hold(lock);
    res.set_content(package, "application/zip");
  });
  FServer.Start(FPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock hold(lock);
      package = Zip({{"kelto", c.content}});
    }
    // The package is refused, and then, after a restart, left alone.
    for (const bool again : {false, true}) {
      auto started = StartNode();
      NodeProcess& node = *started;
      ASSERT_TRUE(node.WaitForLine("Start check with interval: 86400000 ms")) << node.Output() << node.Errors();
      const std::vector<std::string> lines = UpdaterLines(node.Output());
      ASSERT_GE(lines.size(), 2u) << node.Output();
      const std::string& said = lines[lines.size() - 2];
      if (again) {
        EXPECT_EQ(said, "Package already installed: " + FCache + "/kelto.zip") << node.Output();
      } else {
        EXPECT_EQ(said.rfind("Package not installed: " + c.reason, 0), 0u) << node.Output();
      }
      EXPECT_FALSE(node.Exited());
      const THttpAnswer answer = RawExchange(kHttpPort, "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(answer.Status, 200) << answer.Raw;
      node.Signal(SIGTERM);
      EXPECT_EQ(node.Wait(), 0);
    }
    fs::remove_all(FDownloads);
    fs::create_directories(FDownloads);
  }
}

TEST_F(HandOver, TwoNodesOfOneUserAreEachUpdatedByOnePackage) {
  // Two program folders, one cache folder: the record of the first node's
  // hand-over does not keep the second on its old program.
  const std::string binary = ReadFast(KELTO_BINARY);
  const std::string old = binary + "old program";
  const std::string second = FTmp.Path() + "second";
  fs::create_directories(second);
  fs::copy_file(FDir + "/settings.ini", second + "/settings.ini");
  ServeManifest("1.4.2", "1.4.2");
  ServePackage(Zip({{"kelto", binary, false, true}}));
  FServer.Start(FPort);
  for (const std::string& folder : {FDir, second}) {
    SCOPED_TRACE(folder);
    const std::string program = folder + "/kelto";
    WriteWholeFile(program, old);
    chmod(program.c_str(), 0750);
    NodeProcess node(program, {}, folder, "", &FNetwork);
    ASSERT_TRUE(node.WaitForLine("Package already installed: " + FCache + "/kelto.zip", 60000))
        << node.Output() << node.Errors();
    size_t installs = 0;
    for (const auto& line : UpdaterLines(node.Output())) installs += line.rfind("Install package: ", 0) == 0;
    EXPECT_EQ(installs, 1u) << node.Output();
    EXPECT_TRUE(ReadFast(program) == binary);
    EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(node.Pid()) + "/cmdline"), program + std::string("\0updated\0", 9));
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Wait(), 0);
  }
}

}  // namespace
}  // namespace kelto::testing
