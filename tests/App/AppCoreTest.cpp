// The core hub's life: construction, a failed start, and the release, in a
// temporary program folder.
#include "App/AppCore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <typeinfo>

#include "Core/AppLogs.h"
#include "Crypto/Crypto.h"
#include "Net/NetData.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Crypto is set up before any core is built. The working directory is saved because a Run can
    // change it.
    InitCrypto();
    savedCwd = fs::current_path();
    SetProgramPath((dir.Path() + "kelto").c_str());
    // Each test gets a fresh connection manager and empty listen settings.
    delete Nodes;
    Nodes = new TNodesConnectManager;
    ListenTo.clear();
    HTTPPort = 0;
  }
  void TearDown() override {
    SetLogs(nullptr);
    fs::current_path(savedCwd);
  }

  // Port 0 and the address given as listenTo go to the settings file that the core reads when it
  // is built.
  void Settings(const std::string& listenTo, bool http) {
    WriteWholeFile(dir.Path() + "settings.ini", "[connections]\nlisten_to=" + listenTo + "\n[http]\nenabled=" +
                                                    (http ? "True" : "False") + "\nport=0\n");
  }
  void BrokenKeyFile() {
    fs::create_directories(dir.Path() + "keys");
    // The key file is present, but its values are not valid hex, so reading the keys fails during
    // Run.
    WriteWholeFile(dir.Path() + "keys/mine.txt", "private key:zz\npublic key:yy\n");
  }
  // The log lines of the day, without their numbers and times.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.Path() + "logs", ec)) {
      const std::string text = ReadWholeFile(e.path().string());
      // Drops the leading counter and the timestamp with its milliseconds, and keeps the rest of
      // each CRLF-ended line.
      const std::regex line(R"(\d+\t\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d:\d{3}(.*)\r\n)");
      for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        lines.push_back((*it)[1]);
    }
    return lines;
  }

  // Runs the core and returns what Run raised.
  std::exception_ptr RunFails(TAppCore& core) {
    try {
      core.Run();
    } catch (...) {
      return std::current_exception();
    }
    // A Run that returns normally fails the test and yields a null pointer.
    ADD_FAILURE() << "Run succeeded";
    return nullptr;
  }

  testing::TTempFolder dir;
  fs::path savedCwd;
};

TEST_F(CoreTest, AFailedStartIsLoggedThenStoppedAndRaisedUnchanged) {
  const struct {
    const char* name;
    const char* listenTo;
    bool brokenKeys;
    const std::type_info& type;
    const char* message;
  } cases[] = {
      {"key failure", "127.0.0.1:0", true, typeid(Exception), "Failed to read keys from file or it is invalid"},
      {"listening port above 65535", "127.0.0.1:65536", false, typeid(ERangeError), "Range check error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logs and keys are cleared so that each case starts from an empty folder and its log holds
    // only its own lines.
    fs::remove_all(dir.Path() + "logs");
    fs::remove_all(dir.Path() + "keys");
    Settings(c.listenTo, true);
    if (c.brokenKeys) BrokenKeyFile();
    TAppCore core;
    EXPECT_EQ(core.GetAppVersion(), "1.4.1");
    const std::exception_ptr error = RunFails(core);
    // The working directory is restored before the next case, since Run may leave it changed.
    fs::current_path(savedCwd);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      EXPECT_EQ(typeid(e), c.type);
      EXPECT_STREQ(e.what(), c.message);
    }
    // The failure first, then the HTTP server's stop that Run called.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{std::string(" !! Error starting node: ") + c.message,
                                                    " -- HTTP server stoped"}));
  }
}

TEST_F(CoreTest, WithoutHTTPNothingIsStoppedOrLogged) {
  Settings("127.0.0.1:0", false);
  BrokenKeyFile();
  TAppCore core;
  RunFails(core);
  // With HTTP disabled, neither the failed Run nor this Stop adds an HTTP stop line.
  core.Stop();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{" !! Error starting node: Failed to read keys from file or it is invalid"}));
}

TEST_F(CoreTest, ALogThatCannotBeWrittenHidesNeitherTheStartErrorNorTheStop) {
  Settings("127.0.0.1:0", true);
  BrokenKeyFile();
  // A plain file takes the place of the logs folder, so the log cannot be written there. Run still
  // raises the key failure unchanged.
  WriteWholeFile(dir.Path() + "logs", "a file where the log folder belongs");
  TAppCore core;
  const std::exception_ptr error = RunFails(core);
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    EXPECT_EQ(typeid(e), typeid(Exception));
    EXPECT_EQ(e.Message(), "Failed to read keys from file or it is invalid");
  }
}

TEST_F(CoreTest, APartlyBuiltCoreLeavesNoLog) {
  // "yes" is not accepted as a boolean, so the constructor raises EConvertError and no log stays
  // installed.
  WriteWholeFile(dir.Path() + "settings.ini", "[http]\nenabled=yes\nport=1\n");
  EXPECT_THROW(TAppCore core, EConvertError);
  EXPECT_EQ(GetLogs(), nullptr);
}

TEST_F(CoreTest, TheReleaseFreesTheLogOnceAndOnlyItsOwn) {
  Settings("127.0.0.1:0", false);
  auto core = std::make_unique<TAppCore>();
  EXPECT_NE(GetLogs(), nullptr);
  // Release removes the core's log. The later Stop and destruction must not touch it again.
  core->Release();
  EXPECT_EQ(GetLogs(), nullptr);
  core->Stop();  // still safe on a released core
  // A log set up after the release belongs to someone else: the core's
  // destruction leaves it.
  auto other = std::make_shared<TLog>(dir.Path() + "other/", [] { return std::chrono::system_clock::now(); });
  SetLogs(other);
  core.reset();
  EXPECT_EQ(GetLogs(), other);
}

}  // namespace
}  // namespace kelto
