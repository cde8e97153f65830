// Black-box runs of the node: the real executable, started in a temporary
// folder the ways an operator starts it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"
#include "TempVariables.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

const char kBanner[] = "Vaskor Light Node version 1.4.1.";
const char kRunning[] = "Lite node is running. Press Ctrl-C to stop.";
const char kDefaultSettings[] =
    "\xEF\xBB\xBF[connections]\nlisten_to=0.0.0.0:50000\nnodes=[]\n\n[http]\nenabled=True\nport=8917\n\n";

// The node's program file in `dir`: a link to the built executable, so that
// argument zero names `dir` as the program folder.
std::string LinkNode(const std::string& dir) {
  fs::create_directories(dir);
  const std::string link = dir + "/kelto";
  fs::create_symlink(KELTO_BINARY, link);
  return link;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string TodaysLog(const std::string& dir) {
  const std::regex dayFile(R"(\d{4}\.\d{2}\.\d{2}\.log)");
  for (const auto& name : Files(dir + "/logs"))
    if (std::regex_match(name, dayFile)) return ReadWholeFile(dir + "/logs/" + name);
  return std::string();
}

struct Invocation {
  const char* name;
  // Relative to the temporary folder, or "" for the absolute path; a bare
  // name is found along PATH, which then leads to the node's folder.
  const char* program;
  const char* cwd;      // relative to the temporary folder
  const char* arg;      // an argument that must not change the normal start, or ""
  int signal;
};

void PrintTo(const Invocation& inv, std::ostream* os) { *os << inv.name; }

class NormalRun : public ::testing::TestWithParam<Invocation> {};

TEST_P(NormalRun, MakesItsFilesBesideTheProgramAndStopsOnSignal) {
  const Invocation& inv = GetParam();
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string absolute = LinkNode(home);
  fs::create_directories(tmp.Path() + "elsewhere");
  const std::string program = *inv.program ? inv.program : absolute;
  std::vector<std::string> args;
  if (*inv.arg) args.push_back(inv.arg);
  WriteWholeFile(home + "/settings.ini", QuietSettings());
  const char* searchPath = std::getenv("PATH");
  TTempVariable path("PATH", tmp.Path() + "nothing-here:" + home + (searchPath ? std::string(":") + searchPath : ""));

  NodeProcess node(program, args, tmp.Path() + inv.cwd);
  ASSERT_TRUE(node.WaitForLine(kRunning)) << node.Output() << node.Errors();
  node.Signal(inv.signal);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_EQ(node.Output().rfind(std::string(kBanner) + "\n", 0), 0u) << node.Output();
  EXPECT_NE(WithoutUpdateCheck(node.Output()).find(std::string(kRunning) + "\nTerminating node...\n\n"),
            std::string::npos)
      << node.Output();
  EXPECT_EQ(node.Errors(), "");

  // Keys were made beside the program, not in the folder it was started from,
  // with the record that names the node's own key file.
  const auto keys = Files(home + "/keys");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(std::regex_match(keys[0], std::regex("0x[0-9a-f]{40}\\.txt")));
  EXPECT_EQ(keys[1], "node-key");
  EXPECT_EQ(ReadWholeFile(home + "/keys/node-key"), keys[0] + "\n");
  EXPECT_NE(node.Output().find("No keys found. New keys generated and saved in the \"keys\" folder\n"),
            std::string::npos);
  for (const char* chain : {"address.db", "validation.db", "reward.db", "txn.db"})
    EXPECT_TRUE(fs::exists(home + "/" + chain)) << chain;
  EXPECT_FALSE(fs::exists(tmp.Path() + "elsewhere/settings.ini"));
  EXPECT_FALSE(fs::exists(tmp.Path() + "elsewhere/keys"));
  EXPECT_FALSE(fs::exists(home + "/keys/logs"));
}

INSTANTIATE_TEST_SUITE_P(
    Invocations, NormalRun,
    ::testing::Values(Invocation{"AbsolutePathFromElsewhere", "", "elsewhere", "", SIGINT},
                      Invocation{"DotSlashFromItsFolder", "./kelto", "node", "", SIGTERM},
                      Invocation{"RelativeFromParent", "node/kelto", "", "", SIGINT},
                      Invocation{"BareNameAlongPathFromElsewhere", "kelto", "elsewhere", "", SIGTERM},
                      Invocation{"RestartedAfterUpdate", "", "elsewhere", "updated", SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

// The default settings listen on fixed ports and enable everything: the node
// runs in a network of its own, where those ports are always free and nothing
// beyond it can be reached.
TEST(FirstStart, WritesTheDefaultSettingsAndLoadsTheSameKeysNextTime) {
  TPrivateNetwork network;
  NEED_PRIVATE_NETWORK(network.Available());
  TTempFolder tmp;
  const std::string program = LinkNode(tmp.Path());
  std::string address;
  for (int run = 0; run < 2; ++run) {
    {
      NodeProcess node(program, {}, tmp.Path(), "", &network);
      ASSERT_TRUE(node.WaitForLine(kRunning)) << node.Output() << node.Errors();
      node.Signal(SIGTERM);
      ASSERT_EQ(node.Wait(), 0);
      std::smatch m;
      const std::string out = node.Output();
      ASSERT_TRUE(std::regex_search(out, m, std::regex("Keys from the file \"(0x[0-9a-f]{40})\\.txt\" successfully read")))
          << out;
      if (run == 0) address = m[1];
      EXPECT_EQ(m[1], address);
    }
    EXPECT_EQ(ReadWholeFile(tmp.Path() + "settings.ini"), kDefaultSettings);
    // The default settings start the HTTP API, which logs its start.
    EXPECT_TRUE(std::regex_search(TodaysLog(tmp.Path()),
                                  std::regex(R"((^|\n)0\t\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d:\d{3} -- HTTP server started\r\n)")))
        << TodaysLog(tmp.Path());
  }
}

struct StartFailure {
  const char* name;
  const char* settings;  // nullptr: the quiet settings
  const char* keyFile;   // nullptr: none
  const char* message;
  bool banner;  // false when the core cannot even be made
};

void PrintTo(const StartFailure& f, std::ostream* os) { *os << f.name; }

class FailedStart : public ::testing::TestWithParam<StartFailure> {};

// Standard input is a pipe that stays open, as under a script: the node
// reports the failure and ends at once (a terminal is waited for:
// FailedStartStatusTest).
TEST_P(FailedStart, ReportsOnTheConsoleAndEndsWithStatusOne) {
  const StartFailure& f = GetParam();
  TTempFolder tmp;
  const std::string program = LinkNode(tmp.Path());
  WriteWholeFile(tmp.Path() + "settings.ini", f.settings ? f.settings : QuietSettings());
  if (f.keyFile) {
    fs::create_directories(tmp.Path() + "keys");
    WriteWholeFile(tmp.Path() + "keys/mine.txt", f.keyFile);
  }
  NodeProcess node(program, {}, tmp.Path());
  EXPECT_EQ(node.Wait(), 1);
  const std::string out = node.Output();
  if (f.banner) {
    EXPECT_EQ(out.rfind(std::string(kBanner) + "\n", 0), 0u) << out;
  } else {
    EXPECT_EQ(out.find(kBanner), std::string::npos) << out;
  }
  // After the prompt nothing more than the console's closing line.
  const std::string tail = std::string(f.message) + "\nPress Enter to exit\n\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  EXPECT_EQ(out.find("Terminating node..."), std::string::npos);
  EXPECT_EQ(node.Errors(), "");
  if (f.banner) {
    EXPECT_NE(TodaysLog(tmp.Path()).find(std::string(" !! Error starting node: ") + f.message + "\r\n"),
              std::string::npos)
        << TodaysLog(tmp.Path());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedStart,
    ::testing::Values(
        StartFailure{"NotABoolean", "[http]\nenabled=yes\nport=1\n", nullptr, "'yes' is not a valid boolean value", false},
        StartFailure{"HostName", "[connections]\nlisten_to=localhost:50000\n[http]\nport=1\n", nullptr,
                     "address \"localhost:50000\" is invalid", true},
        StartFailure{"NoListenTo", "[http]\nport=1\n", nullptr, "incorrect settings file", true},
        StartFailure{"BadHTTPPort", "[connections]\nlisten_to=1.2.3.4:5\n[http]\nport=65536\n", nullptr,
                     "HTTP port \"65536\" is invalid", true},
        StartFailure{"ListenPortTooBig", "[connections]\nlisten_to=127.0.0.1:65536\n[http]\nport=0\n", nullptr,
                     "Range check error", true},
        StartFailure{"BrokenKeyFile", nullptr, "private key:zz\npublic key:yy\n",
                     "Failed to read keys from file or it is invalid", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalStop, ASecondSignalOnlySetsTheFlagAgain) {
  TTempFolder tmp;
  const std::string program = LinkNode(tmp.Path());
  WriteWholeFile(tmp.Path() + "settings.ini", QuietSettings());
  NodeProcess node(program, {}, tmp.Path());
  ASSERT_TRUE(node.WaitForLine(kRunning)) << node.Output() << node.Errors();
  node.Signal(SIGINT);
  node.Signal(SIGINT);
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  const std::string tail = std::string(kRunning) + "\nTerminating node...\n\n";
  const std::string out = WithoutUpdateCheck(node.Output());
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << node.Output();
}

TEST(UpdaterMode, ThatFailsStartsTheProgramAgainAndMakesNoFileItself) {
  TTempFolder tmp;
  const std::string program = LinkNode(tmp.Path() + "bin");
  WriteWholeFile(tmp.Path() + "settings.ini", QuietSettings());
  fs::create_directories(tmp.Path() + "node");
  const std::string node = tmp.Path() + "node/kelto";
  fs::create_symlink(KELTO_BINARY, node);
  WriteWholeFile(tmp.Path() + "node/settings.ini", QuietSettings());
  // The updater mode of bin/kelto cannot install a missing package over
  // node/kelto: node/kelto starts again, as "updated", a node like any other.
  NodeProcess run(program, {"update", node, tmp.Path() + "missing.zip"}, tmp.Path());
  ASSERT_TRUE(run.WaitForLine(kRunning)) << run.Output() << run.Errors();
  EXPECT_EQ(run.Errors().rfind("Update failed: ", 0), 0u) << run.Errors();
  EXPECT_EQ(run.Output().find(kBanner), run.Output().rfind(kBanner));
  EXPECT_EQ(ReadWholeFile("/proc/" + std::to_string(run.Pid()) + "/cmdline"), node + std::string("\0updated\0", 9));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  // The updater mode made nothing beside itself; the node's files are beside
  // the program it started.
  EXPECT_EQ(Files(tmp.Path() + "bin"), std::vector<std::string>{"kelto"});
  EXPECT_TRUE(fs::exists(tmp.Path() + "node/keys"));
}

}  // namespace
}  // namespace kelto::testing
