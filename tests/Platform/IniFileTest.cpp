/*
 * Tests TIniFile, which parses INI text with case-blind section and key names and writes it back
 * in a fixed layout. The parsing rules come through SetText and ReadString: BOM, line ends,
 * trimming, comments and duplicates. The layout comes through WriteString and GetText. Saving and
 * loading go through files, including the exception classes for files that cannot be opened or
 * created, and a save cut short by a file-size limit must leave no file behind.
 */
#include "Platform/IniFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/Exceptions.h"
#include "TempFolder.h"

namespace kelto {
namespace {

using testing::ReadWholeFile;
using testing::TTempFolder;
using testing::WriteWholeFile;

TEST(IniFile, ReadsByTheNodesRules) {
  const struct {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    const char* expected;  // nullptr: absent, the default comes back
  } cases[] = {
      {"plain", "[a]\nk=v\n", "a", "k", "v"},
      {"names ignore case", "[CONNECTIONS]\nListen_To=1\n", "connections", "listen_to", "1"},
      {"bom", "\xEF\xBB\xBF[a]\nk=v\n", "a", "k", "v"},
      {"crlf", "[a]\r\nk=v\r\nj=w\r\n", "a", "j", "w"},
      {"cr only", "[a]\rk=v\rj=w", "a", "j", "w"},
      {"last line without end", "[a]\nk=v", "a", "k", "v"},
      {"lines are trimmed", "  [a]\t\n\t k = v x \n", "a", "k", "v x"},
      {"section name trimmed", "[ a ]\nk=v\n", "a", "k", "v"},
      {"quotes and inner blanks stay", "[a]\nk= \"x  y\" \n", "a", "k", "\"x  y\""},
      {"value up to the line end", "[a]\nk=v ; not a comment\n", "a", "k", "v ; not a comment"},
      {"split at the first =", "[a]\nk==v=w\n", "a", "k", "=v=w"},
      {"empty value is a value", "[a]\nk=\n", "a", "k", ""},
      {"comment line", "[a]\n;k=v\n", "a", "k", nullptr},
      {"indented comment line", "[a]\n  ;k=v\n", "a", "k", nullptr},
      {"hash is no comment", "[a]\n#k=v\n", "a", "#k", "v"},
      {"before any section", "k=v\n[a]\n", "a", "k", nullptr},
      {"line without =", "[a]\nk\n", "a", "k", nullptr},
      {"first of a twice-given key", "[a]\nk=1\nK=2\n", "a", "k", "1"},
      {"repeated section adds", "[a]\nk=1\n[b]\n[A]\nj=2\n", "a", "j", "2"},
      {"key of another section", "[a]\nk=v\n[b]\n", "b", "k", nullptr},
      {"missing section", "[a]\nk=v\n", "c", "k", nullptr},
      {"empty text", "", "a", "k", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIniFile ini;
    ini.SetText(c.text);
    // A fresh object per case; "<default>" tells an absent key from one whose value is empty.
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected ? c.expected : "<default>");
  }
}

TEST(IniFile, WritesSectionsInOrderWithAnEmptyLineAfterEach) {
  TIniFile ini;
  ini.WriteString("connections", "listen_to", "0.0.0.0:50000");
  ini.WriteString("connections", "nodes", "[]");
  ini.WriteString("http", "enabled", "True");
  // Section names match whatever their case, so this joins the "http" section.
  ini.WriteString("HTTP", "port", "1");
  // The key "Port" matches "port", so only the value changes; the expected text shows "port=8917"
  // in its original place.
  ini.WriteString("http", "Port", "8917");  // replaces in place, keeps the first spelling
  EXPECT_EQ(ini.GetText(),
            "[connections]\nlisten_to=0.0.0.0:50000\nnodes=[]\n\n[http]\nenabled=True\nport=8917\n\n");
}

TEST(IniFile, SavesWithABomAndLoadsItBack) {
  TTempFolder dir;
  const std::string path = dir.Path() + "x.ini";
  TIniFile ini;
  ini.WriteString("s", "k", "v");
  ini.SaveToFile(path);
  // The file holds the BOM followed by exactly what GetText gives.
  EXPECT_EQ(ReadWholeFile(path), "\xEF\xBB\xBF[s]\nk=v\n\n");

  // Rewritten without a BOM and with CRLF line ends, to show that loading accepts both.
  WriteWholeFile(path, "[s]\r\nk=w\r\n");
  TIniFile loaded;
  loaded.LoadFromFile(path);
  EXPECT_EQ(loaded.ReadString("s", "k", ""), "w");
}

TEST(IniFile, FileErrorsRaiseTheFileClasses) {
  TTempFolder dir;
  TIniFile ini;
  EXPECT_THROW(ini.LoadFromFile(dir.Path() + "missing.ini"), EFOpenError);
  EXPECT_THROW(ini.SaveToFile(dir.Path() + "no/such/folder.ini"), EFCreateError);
}

TEST(IniFile, AFileThatCannotBeWrittenWholeIsNotLeftBehind) {
  TTempFolder dir;
  const std::string path = dir.Path() + "x.ini";
  // A child process whose files may not grow past 8 bytes stands in for a full disk.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    // Eight bytes is less than the "[connections]" header alone, so the save can never finish.
    const rlimit limit{8, 8};
    setrlimit(RLIMIT_FSIZE, &limit);
    TIniFile ini;
    ini.WriteString("connections", "listen_to", "0.0.0.0:50000");
    try {
      ini.SaveToFile(path);
    } catch (const EStreamError&) {
      // Exit code 0 only when the save raised EStreamError and removed what it had written; 2 when
      // the file is still there.
      _exit(std::filesystem::exists(path) ? 2 : 0);
    } catch (...) {
    }
    // Reached when the save succeeded or raised any other exception.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no EStreamError, 2: the half-written file stayed";
}

}  // namespace
}  // namespace kelto
