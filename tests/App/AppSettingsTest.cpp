/*
 * Tests the settings file: its constructor writes a fixed default file only when none exists, and
 * Init reads it back. Init checks listen_to, then the nodes list, then the HTTP port, and fills
 * the network globals ListenTo, Nodes and HTTPPort. GetHTTPEnabled, GetListenHost, GetListenPort
 * and CheckAddress are tested apart, and a long nodes list is timed in processor seconds. SetUp
 * resets the globals, and the table tests call it once per case.
 */
#include "App/AppSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>

#include "Net/NetData.h"
#include "Platform/Exceptions.h"
#include "TempFolder.h"

namespace kelto {
namespace {

using testing::ReadWholeFile;
using testing::TTempFolder;
using testing::WriteWholeFile;
using V = std::vector<std::string>;

// The exact bytes the constructor writes, opening with the byte order mark: 3 + 14
// ("[connections]\n") + 24 + 9 + 1 + 7 + 13 + 10 + 1 = 82, as asserted below.
const std::string kDefaultFile =
    "\xEF\xBB\xBF[connections]\nlisten_to=0.0.0.0:50000\nnodes=[]\n\n[http]\nenabled=True\nport=8917\n\n";

// Each test starts from fresh network globals, as a new process would.
class SettingsTest : public ::testing::Test {
 protected:
  // Also called by hand inside the table loops, because Init adds to Nodes and sets ListenTo and
  // HTTPPort, which one case would otherwise leave to the next.
  void SetUp() override {
    // Nodes is a global owned through this pointer, so the old manager is deleted before a fresh
    // one takes its place.
    delete Nodes;
    Nodes = new TNodesConnectManager;
    ListenTo.clear();
    HTTPPort = 0;
  }

  // dir.Path() is joined with no separator, so it must already end in one.
  std::string Path() const { return dir.Path() + "settings.ini"; }
  void Write(const std::string& bytes) const { WriteWholeFile(Path(), bytes); }

  TTempFolder dir;
};

// The inner scope ends the settings object before the last check, so that check shows that neither
// Init nor destruction rewrites the file.
TEST_F(SettingsTest, WritesTheDefaultsExactlyWhenTheFileIsMissing) {
  {
    TSettingsFile settings(dir.Path());
    EXPECT_EQ(settings.GetFullPath(), Path());
    EXPECT_EQ(ReadWholeFile(Path()), kDefaultFile);
    // Guards the constant itself, so a changed default cannot pass just by being written and read
    // the same way.
    ASSERT_EQ(kDefaultFile.size(), 82u);
    EXPECT_TRUE(settings.GetHTTPEnabled());
    settings.Init();
  }
  EXPECT_EQ(ListenTo, "0.0.0.0:50000");
  EXPECT_TRUE(Nodes->IsPoolEmpty());
  EXPECT_EQ(HTTPPort, 8917);
  EXPECT_EQ(ReadWholeFile(Path()), kDefaultFile);
}

// CRLF endings, blanks around '=', and missing nodes and enabled keys: the file is read as it
// stands and never filled in.
TEST_F(SettingsTest, NeverCompletesOrRewritesAnExistingFile) {
  // No nodes or enabled line, yet Init succeeds and the bytes stay exactly the same.
  const std::string text = "[connections]\r\nlisten_to = 1.2.3.4:5\r\n[http]\r\nport=1\r\n";
  Write(text);
  {
    TSettingsFile settings(dir.Path());
    EXPECT_FALSE(settings.GetHTTPEnabled());  // the absent key reads as False
    settings.Init();
  }
  EXPECT_EQ(ReadWholeFile(Path()), text);
  EXPECT_EQ(ListenTo, "1.2.3.4:5");
  EXPECT_EQ(HTTPPort, 1);
}

// Each case writes both sections fresh. The error texts also show the order of checks: an empty
// http section still fails on the address first.
TEST_F(SettingsTest, InitChecksTheValuesInOrder) {
  const struct {
    const char* name;
    std::string connections;  // lines of the "connections" section
    std::string http;         // lines of the "http" section
    // An error case has no expected values, since Init throws before it sets them.
    const char* error;        // nullptr: Init succeeds
    const char* listenTo = "";
    V nodes = {};
    uint16_t port = 0;
  } cases[] = {
      {"defaults", "listen_to=0.0.0.0:50000\nnodes=[]", "port=8917", nullptr, "0.0.0.0:50000", {}, 8917},
      {"no listen_to", "nodes=[]", "port=1", "incorrect settings file"},
      {"empty listen_to", "listen_to=", "port=1", "incorrect settings file"},
      {"host name", "listen_to=localhost:50000", "port=1", "address \"localhost:50000\" is invalid"},
      {"empty port part", "listen_to=1.2.3.4:", "port=1", "address \"1.2.3.4:\" is invalid"},
      {"four parts", "listen_to=1.2.3:4", "port=1", "address \"1.2.3:4\" is invalid"},
      {"six parts", "listen_to=1.2.3.4.5:6", "port=1", "address \"1.2.3.4.5:6\" is invalid"},
      {"no range test", "listen_to=999.1.1.1:70000", "port=1", nullptr, "999.1.1.1:70000", {}, 1},
      {"integer text parts", "listen_to=$7F.0.0.x1:0xC350", "port=1", nullptr, "$7F.0.0.x1:0xC350", {}, 1},
      {"address checked before port", "listen_to=a", "", "address \"a\" is invalid"},
      {"no nodes key", "listen_to=1.1.1.1:1", "port=1", nullptr, "1.1.1.1:1", {}, 1},
      {"empty nodes", "listen_to=1.1.1.1:1\nnodes=", "port=1", nullptr, "1.1.1.1:1", {}, 1},
      {"nodes sorted, blanks kept", "listen_to=1.1.1.1:1\nnodes=[10.0.0.2:50000, 10.0.0.1:50000]", "port=1",
       nullptr, "1.1.1.1:1", {" 10.0.0.1:50000", "10.0.0.2:50000"}, 1},
      {"trailing comma adds an empty entry", "listen_to=1.1.1.1:1\nnodes=[10.0.0.1:50000,]", "port=1", nullptr,
       "1.1.1.1:1", {"", "10.0.0.1:50000"}, 1},
      {"brackets stripped in any number", "listen_to=1.1.1.1:1\nnodes=[[]a:1,b:2][", "port=1", nullptr,
       "1.1.1.1:1", {"a:1", "b:2"}, 1},
      {"blanks inside brackets stay", "listen_to=1.1.1.1:1\nnodes=[ a:1 ]", "port=1", nullptr, "1.1.1.1:1",
       {" a:1 "}, 1},
      {"own address skipped, other port kept", "listen_to=1.1.1.1:1\nnodes=[1.1.1.1:1,1.1.1.1:2]", "port=1",
       nullptr, "1.1.1.1:1", {"1.1.1.1:2"}, 1},
      {"case-only duplicates once", "listen_to=1.1.1.1:1\nnodes=[Host:1,HOST:1]", "port=1", nullptr,
       "1.1.1.1:1", {"Host:1"}, 1},
      {"no port", "listen_to=1.1.1.1:1", "enabled=False", "incorrect settings file"},
      {"empty port", "listen_to=1.1.1.1:1", "port=", "incorrect settings file"},
      {"port 0", "listen_to=1.1.1.1:1", "port=0", nullptr, "1.1.1.1:1", {}, 0},
      {"port 65535", "listen_to=1.1.1.1:1", "port=65535", nullptr, "1.1.1.1:1", {}, 65535},
      {"hexadecimal port", "listen_to=1.1.1.1:1", "port=$1F90", nullptr, "1.1.1.1:1", {}, 8080},
      {"port 65536", "listen_to=1.1.1.1:1", "port=65536", "HTTP port \"65536\" is invalid"},
      {"port -1", "listen_to=1.1.1.1:1", "port=-1", "HTTP port \"-1\" is invalid"},
      {"port not a number", "listen_to=1.1.1.1:1", "port=http", "HTTP port \"http\" is invalid"},
      {"names ignore case", "LISTEN_TO=2.2.2.2:2", "Port=3", nullptr, "2.2.2.2:2", {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same temporary file is overwritten for each case, so only the globals need resetting.
    SetUp();
    Write("[connections]\n" + c.connections + "\n\n[http]\n" + c.http + "\n");
    TSettingsFile settings(dir.Path());
    if (c.error) {
      try {
        settings.Init();
        ADD_FAILURE() << "Init succeeded";
      } catch (const Exception& e) {
        // The exact type is required, so a subclass such as EConvertError thrown from a failed
        // conversion would not pass.
        EXPECT_EQ(typeid(e), typeid(Exception));
        EXPECT_EQ(e.Message(), c.error);
      }
      continue;
    }
    settings.Init();
    EXPECT_EQ(ListenTo, c.listenTo);
    EXPECT_EQ(Nodes->GetNodesArray(), c.nodes);
    EXPECT_EQ(HTTPPort, c.port);
  }
}

// The node server's host and port come from the settings' one reading of
// "listen_to"; the port's range is the core's check, when it starts the server.
TEST_F(SettingsTest, ListenToGivesTheNodeServersHostAndPort) {
  // The host is the text before the first ':' and the port the text after it, up to any next ':'.
  // So "1.2.3:4:5" gives host "1.2.3" and port 4, while 65536 passes here with no range check.
  const struct {
    const char* listenTo;
    const char* host;
    int32_t port;
  } cases[] = {
      {"0.0.0.0:50000", "0.0.0.0", 50000},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"1.2.3.4:65536", "1.2.3.4", 65536},
      {"1.2.3.4:$10", "1.2.3.4", 16},
      {"1.2.3:4:5", "1.2.3", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listenTo);
    SetUp();
    Write(std::string("[connections]\nlisten_to=") + c.listenTo + "\n[http]\nport=1\n");
    TSettingsFile settings(dir.Path());
    settings.Init();
    EXPECT_EQ(settings.GetListenHost(), c.host);
    EXPECT_EQ(settings.GetListenPort(), c.port);
  }
  Write("[connections]\nlisten_to=1:2.3.4.5\n[http]\nport=1\n");
  TSettingsFile settings(dir.Path());
  EXPECT_THROW(settings.Init(), EConvertError);
}

// A leading comment line, CRLF endings and leading blanks before a key are all accepted along with
// mixed-case names.
TEST_F(SettingsTest, SectionNamesIgnoreCaseAndTheBomIsOptional) {
  Write("\xEF\xBB\xBF; node settings\r\n[CONNECTIONS]\r\n  Listen_To = 3.3.3.3:3\r\n[Http]\r\nPORT=4\r\nEnabled=0\r\n");
  TSettingsFile settings(dir.Path());
  EXPECT_FALSE(settings.GetHTTPEnabled());
  settings.Init();
  EXPECT_EQ(ListenTo, "3.3.3.3:3");
  EXPECT_EQ(HTTPPort, 4);
}

// GetHTTPEnabled converts the text only when called, so the constructor succeeds even on "yes".
// "-1" reads as true, a missing key reads as false, and an empty value throws.
TEST_F(SettingsTest, EnabledIsBooleanText) {
  const struct {
    const char* line;  // the "enabled" line, or empty for none
    std::optional<bool> expected;
    const char* error;
  } cases[] = {
      {"enabled=1", true, nullptr},       {"enabled=TRUE", true, nullptr},   {"enabled=true", true, nullptr},
      {"enabled=-1", true, nullptr},      {"enabled=0", false, nullptr},     {"enabled=False", false, nullptr},
      {"", false, nullptr},               {"enabled=yes", {}, "'yes' is not a valid boolean value"},
      {"enabled=", {}, "'' is not a valid boolean value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // No connections section is written: the constructor does not check it, and these cases never
    // call Init.
    Write(std::string("[http]\n") + c.line + "\nport=1\n");
    TSettingsFile settings(dir.Path());
    if (c.expected) {
      EXPECT_EQ(settings.GetHTTPEnabled(), *c.expected);
      continue;
    }
    try {
      settings.GetHTTPEnabled();
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
}

// The constructor creates the default file, and removing it afterwards shows that Init reads the
// file from disk again. It fails before setting ListenTo.
TEST_F(SettingsTest, FileRemovedAfterReadingFailsInit) {
  TSettingsFile settings(dir.Path());
  std::filesystem::remove(Path());
  try {
    settings.Init();
    ADD_FAILURE() << "Init succeeded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Settings file not found. Please, restart the application");
  }
  EXPECT_EQ(ListenTo, "");
}

TEST_F(SettingsTest, AFileThatCannotBeMadeRaisesTheCreateError) {
  try {
    // The folder does not exist, so the defaults cannot be written, and the error text names the
    // full file path.
    TSettingsFile settings(dir.Path() + "missing/");
    ADD_FAILURE() << "no error";
  } catch (const EFCreateError& e) {
    EXPECT_NE(e.Message().find(dir.Path() + "missing/settings.ini"), std::string::npos) << e.Message();
  }
  // A folder in place of the file is no settings file: the defaults cannot be written over it.
  std::filesystem::create_directory(Path());
  // A directory at the settings path also counts as a file that cannot be created, not as an
  // existing one.
  EXPECT_THROW(TSettingsFile settings(dir.Path()), EFCreateError);
}

TEST_F(SettingsTest, ALongNodesListIsReadInNoTimeWithTheUsualOrderAndDuplicates) {
  // 100 000 entries in falling order, every fifth one again in capitals, and
  // the listening address among them: each would be a sorted insert at the
  // front of the list, one by one quadratic.
  const int kEntries = 100000;
  // Host numbers run from 100000 to 199999, so all have six digits and text order matches numeric
  // order. The lower-case "x" against "X" makes the duplicates differ in case at their end too.
  std::string nodes = "[";
  V expected;
  for (int i = kEntries - 1; i >= 0; --i) {
    const std::string host = "host" + std::to_string(100000 + i) + "x:1";
    nodes += host + ",";
    if (i % 5 == 0) nodes += "HOST" + std::to_string(100000 + i) + "X:1,";
    expected.push_back(host);
  }
  nodes += "10.0.0.1:7,1.2.3.4:5]";
  expected.push_back("10.0.0.1:7");
  // Built in falling order, so reversing gives the ascending order Init should produce, with each
  // capital duplicate left out.
  std::reverse(expected.begin(), expected.end());
  Write("[connections]\nlisten_to=1.2.3.4:5\nnodes=" + nodes + "\n[http]\nport=1\n");
  TSettingsFile settings(dir.Path());
  // The reading thread's own processor time: a busy machine may hold it up
  // for any time, but cannot make it work more.
  const auto cpuSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  const double start = cpuSeconds();
  settings.Init();
  const double took = cpuSeconds() - start;
  EXPECT_EQ(Nodes->GetNodesArray(), expected);
  // Generous: a second with the address sanitizer, three with the thread
  // sanitizer, where one sorted insert per entry takes minutes.
  EXPECT_LT(took, 20.0);
}

// Parts may be split by '.' or ':' in any order, as long as there are five. Negative numbers and a
// leading blank pass; a trailing blank, an empty part or a sixth part do not.
TEST_F(SettingsTest, CheckAddressNeedsFiveIntegerParts) {
  TSettingsFile settings(dir.Path());
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0.0.0.0:50000", true},   {"999.1.1.1:70000", true}, {" 1.2.3.4:5", true},   {"1:2:3:4.5", true},
      {"-1.-2.-3.-4:-5", true},  {"1.2.3.4:", false},       {"1.2.3:4", false},     {"1.2.3.4.5", false},
      {"1:2:3:4:5", false},      {"1.2.3.4:5 ", false},     {"a.b.c.d:e", false},   {"", false},
      {"1.2.3.4:5:6", false},    {"1.2.3.4::5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(settings.CheckAddress(c.text), c.ok);
  }
}

}  // namespace
}  // namespace kelto
