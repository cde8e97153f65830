// Something other than a regular file where the node expects one of its files:
// start-up ends with a message naming it, it never hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <vector>

#include "Console/NodeProcess.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

const char kBanner[] = "Vaskor Light Node version 1.4.1.";
const char kRunning[] = "Lite node is running. Press Ctrl-C to stop.";

enum class Outcome {
  Runs,          // the odd file is not the one the node reads: it runs and stops on SIGTERM
  WaitsForEnter, // the message, "Press Enter to exit", then the status once standard input ends
  Unhandled,     // before the console exists: the message on standard error, status 217
};

struct OddFile {
  const char* name;
  const char* fifo;        // the FIFO, relative to the program folder
  bool nodeKeyFileFirst;   // the node's key file, older than the FIFO
  Outcome outcome;
  const char* message;     // "%s" stands for the program folder
  bool banner;
  int status = 1;  // after "Press Enter to exit": a failed start
};

// The node's log file of today, and of the day a minute from now, should the
// test run across midnight.
std::vector<std::string> LogFilesOfNow() {
  std::vector<std::string> names;
  for (const time_t t : {time(nullptr), time(nullptr) + 60}) {
    tm local{};
    localtime_r(&t, &local);
    char name[32];
    strftime(name, sizeof name, "logs/%Y.%m.%d.log", &local);
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  return names;
}

void PrintTo(const OddFile& f, std::ostream* os) { *os << f.name; }

class OddFiles : public ::testing::TestWithParam<OddFile> {};

TEST_P(OddFiles, AreRefusedByNameWithoutHanging) {
  const OddFile& f = GetParam();
  TTempFolder tmp;
  const std::string program = LinkNodeInto(tmp.Path());
  fs::create_directories(tmp.Path() + "keys");
  // With the HTTP API, whose start is logged.
  if (std::string(f.fifo) != "settings.ini") WriteWholeFile(tmp.Path() + "settings.ini", QuietSettings(true, 0));
  if (f.nodeKeyFileFirst) {
    // A first start makes the node's key file; it is the older one.
    NodeProcess first(program, {}, tmp.Path());
    ASSERT_TRUE(first.WaitForLine(kRunning)) << first.Output() << first.Errors();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0);
    for (const auto& e : fs::directory_iterator(tmp.Path() + "keys")) {
      const timespec longAgo[2] = {{1000, 0}, {1000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, e.path().c_str(), longAgo, 0), 0);
    }
  }
  std::vector<std::string> fifos = {f.fifo};
  if (fifos[0] == "logs/today") fifos = LogFilesOfNow();
  fs::create_directories(tmp.Path() + "logs");
  for (const auto& fifo : fifos) ASSERT_EQ(mkfifo((tmp.Path() + fifo).c_str(), 0600), 0);
  std::string message = f.message;
  message.replace(message.find("%s"), 2, tmp.Path());
  if (message.find("logs/today") != std::string::npos) message.resize(message.find("logs/today") + 5);

  NodeProcess node(program, {}, tmp.Path());
  switch (f.outcome) {
    case Outcome::Runs:
      ASSERT_TRUE(node.WaitForLine(kRunning)) << node.Output() << node.Errors();
      node.Signal(SIGTERM);
      EXPECT_EQ(node.Wait(), 0);
      break;
    case Outcome::WaitsForEnter: {
      ASSERT_TRUE(node.WaitForLine("Press Enter to exit")) << node.Output() << node.Errors();
      node.CloseStdin();
      EXPECT_EQ(node.Wait(), f.status) << node.Errors();
      const std::string tail = "\". Not a regular file\nPress Enter to exit\n\n";
      ASSERT_GE(node.Output().size(), tail.size()) << node.Output();
      EXPECT_EQ(node.Output().substr(node.Output().size() - tail.size()), tail) << node.Output();
      EXPECT_NE(node.Output().find(message), std::string::npos) << node.Output();
      break;
    }
    case Outcome::Unhandled:
      EXPECT_EQ(node.Wait(), 217);
      EXPECT_EQ(node.Output(), "");
      EXPECT_NE(node.Errors().find(message), std::string::npos) << node.Errors();
      break;
  }
  EXPECT_EQ(node.Output().rfind(std::string(kBanner) + "\n", 0) == 0, f.banner) << node.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Fifos, OddFiles,
    ::testing::Values(
        OddFile{"Settings", "settings.ini", false, Outcome::WaitsForEnter,
                "Cannot create file \"%ssettings.ini\". Not a regular file", false},
        OddFile{"NodeKeyFile", "keys/k.txt", false, Outcome::WaitsForEnter,
                "Cannot open file \"%skeys/k.txt\". Not a regular file", true},
        OddFile{"NewerKeyFile", "keys/k.txt", true, Outcome::Runs, "%s", true},
        // The log cannot be written: the stop after the failure cannot log
        // either, which ends the process as an unhandled error.
        OddFile{"LogFile", "logs/today", false, Outcome::WaitsForEnter, "Cannot open file \"%slogs/today", true, 217},
        OddFile{"Transactions", "txn.db", false, Outcome::Unhandled, "Cannot create file \"%stxn.db\". Not a regular file",
                false},
        OddFile{"Accounts", "address.db", false, Outcome::Unhandled,
                "Cannot create file \"%saddress.db\". Not a regular file", false},
        OddFile{"Validations", "validation.db", false, Outcome::Unhandled,
                "Cannot create file \"%svalidation.db\". Not a regular file", false},
        OddFile{"Rewards", "reward.db", false, Outcome::Unhandled,
                "Cannot create file \"%sreward.db\". Not a regular file", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto::testing
