#include "Platform/ProgramDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TempFolder.h"
#include "TempVariables.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;

std::string StartedFile() {
  char self[4097];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// Puts the program path back to "not recorded" after each test.
class ProgramPathTest : public ::testing::Test {
 protected:
  void TearDown() override { SetProgramPath(""); }
};

// The data folder and the program file are one answer: a node started through
// a link keeps the link's folder for both, so an update replaces the file in
// the folder whose keys and chain it uses.
TEST_F(ProgramPathTest, TheFileAsStartedLinksNotResolved) {
  testing::TTempFolder dir;
  fs::create_directories(dir.Path() + "real");
  fs::create_directories(dir.Path() + "linked");
  const std::string target = dir.Path() + "real/kelto";
  testing::WriteWholeFile(target, "program");
  fs::create_symlink(target, dir.Path() + "linked/kelto");

  SetProgramPath((dir.Path() + "linked/kelto").c_str());
  EXPECT_EQ(ProgramDir(), dir.Path() + "linked/");
  EXPECT_EQ(ProgramFile(), dir.Path() + "linked/kelto");

}

TEST_F(ProgramPathTest, ARelativePathIsMadeAbsoluteOnce) {
  testing::TTempFolder dir;
  fs::create_directories(dir.Path() + "bin");
  testing::WriteWholeFile(dir.Path() + "bin/kelto", "program");
  const fs::path before = fs::current_path();
  fs::current_path(dir.Path());
  SetProgramPath("bin/kelto");
  fs::current_path(before);
  EXPECT_EQ(ProgramDir(), dir.Path() + "bin/");
  EXPECT_EQ(ProgramFile(), dir.Path() + "bin/kelto");
}

// A bare name is the file the shell found along PATH: the data folder is that
// file's folder, whatever the current folder, and an update replaces that
// file. A link there keeps its own folder, as a path through a link does.
TEST_F(ProgramPathTest, ABareNameIsFoundAlongPath) {
  testing::TTempFolder dir;
  fs::create_directories(dir.Path() + "bin");
  fs::create_directories(dir.Path() + "elsewhere");
  fs::create_symlink(StartedFile(), dir.Path() + "bin/kelto");
  testing::TTempVariable path("PATH", dir.Path() + "elsewhere:" + dir.Path() + "bin");
  const fs::path before = fs::current_path();
  fs::current_path(dir.Path() + "elsewhere");
  SetProgramPath("kelto");
  fs::current_path(before);
  EXPECT_EQ(ProgramDir(), dir.Path() + "bin/");
  EXPECT_EQ(ProgramFile(), dir.Path() + "bin/kelto");
}

// A bare name that PATH does not lead to the running program by (argument
// zero chosen by whoever started it, or PATH changed since): the running file
// gives both the data folder and the file an update replaces, so the two
// never part.
TEST_F(ProgramPathTest, ABareNameNotFoundAlongPathGivesTheStartedFile) {
  testing::TTempFolder dir;
  fs::create_directories(dir.Path() + "bin");
  testing::WriteWholeFile(dir.Path() + "bin/kelto", "another program");
  fs::permissions(dir.Path() + "bin/kelto", fs::perms::owner_all);
  const std::string started = StartedFile();
  const std::string startedDir = started.substr(0, started.rfind('/') + 1);
  for (const std::string& searchPath : {dir.Path() + "bin", dir.Path() + "nothing"}) {
    SCOPED_TRACE(searchPath);
    testing::TTempVariable path("PATH", searchPath);
    SetProgramPath("kelto");
    EXPECT_EQ(ProgramDir(), startedDir);
    EXPECT_EQ(ProgramFile(), started);
  }
}

// Nothing recorded: the current folder and the file the system started.
TEST_F(ProgramPathTest, NothingRecordedGivesTheCurrentFolderAndTheStartedFile) {
  for (const char* argv0 : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(argv0 ? argv0 : "(null)");
    SetProgramPath(argv0);
    EXPECT_EQ(ProgramDir(), WithTrailingSlash(fs::current_path().string()));
    EXPECT_EQ(ProgramFile(), StartedFile());
  }
}

// The search as execvp makes it: folders in PATH order, the first executable
// regular file wins; empty folder names and "." are the current folder, and
// relative ones lie in it. "@" stands for the test's folder.
TEST(FindOnSearchPath, FindsTheFileTheShellRuns) {
  testing::TTempFolder dir;
  const auto program = [&](const std::string& AName, fs::perms AMode) {
    fs::create_directories(fs::path(dir.Path() + AName).parent_path());
    testing::WriteWholeFile(dir.Path() + AName, "program");
    fs::permissions(dir.Path() + AName, AMode);
  };
  const fs::perms executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  program("a/kelto", executable);
  program("b/kelto", executable);
  program("cwd/kelto", executable);
  program("cwd/sub/kelto", executable);
  program("plain/kelto", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir.Path() + "folder/kelto");
  fs::create_directories(dir.Path() + "link");
  fs::create_symlink(dir.Path() + "a/kelto", dir.Path() + "link/kelto");
  fs::create_directories(dir.Path() + "dangling");
  fs::create_symlink(dir.Path() + "none", dir.Path() + "dangling/kelto");
  const std::string cwd = dir.Path() + "cwd/";

  struct TCase {
    const char* name;
    const char* searchPath;
    const char* found;  // "" for none
  } const cases[] = {
      {"kelto", "@a:@b", "@a/kelto"},
      {"kelto", "@b:@a", "@b/kelto"},
      {"kelto", "@a/:@b", "@a/kelto"},
      {"kelto", "@none:@b", "@b/kelto"},
      {"kelto", "@plain:@b", "@b/kelto"},      // not executable
      {"kelto", "@folder:@b", "@b/kelto"},     // a folder of that name
      {"kelto", "@dangling:@b", "@b/kelto"},   // a link to nothing
      {"kelto", "@link:@a", "@link/kelto"},    // a link, not resolved
      {"kelto", ":@b", "@cwd/kelto"},          // empty: the current folder
      {"kelto", "@none:", "@cwd/kelto"},
      {"kelto", "@none::@b", "@cwd/kelto"},
      {"kelto", "", "@cwd/kelto"},
      {"kelto", ".:@b", "@cwd/kelto"},
      {"kelto", "sub:@b", "@cwd/sub/kelto"},   // relative: in the current folder
      {"kelto", "@none", ""},
      {"other", "@a:@b", ""},
      {"", "@a", ""},
      {"a/kelto", "@", ""},                    // a path is not searched for
  };
  const auto resolve = [&](std::string AText) {
    for (size_t at = AText.find('@'); at != std::string::npos; at = AText.find('@', at + dir.Path().size()))
      AText.replace(at, 1, dir.Path());
    return AText;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in \"" + c.searchPath + "\"");
    EXPECT_EQ(FindOnSearchPath(c.name, resolve(c.searchPath).c_str(), cwd), resolve(c.found));
  }
  // PATH unset: the system's default folders, as execvp searches them.
  EXPECT_EQ(FindOnSearchPath("sh", nullptr, cwd), "/bin/sh");
}

// A path that names no file keeps its folder for the data, but the updater
// must not replace, nor start, a program that is not there.
TEST_F(ProgramPathTest, APathToNoFileGivesTheStartedFile) {
  testing::TTempFolder dir;
  SetProgramPath((dir.Path() + "kelto").c_str());
  EXPECT_EQ(ProgramDir(), dir.Path());
  EXPECT_EQ(ProgramFile(), StartedFile());
}

TEST(ProgramFolderName, OneTrailingSlash) {
  EXPECT_EQ(WithTrailingSlash(""), "/");
  EXPECT_EQ(WithTrailingSlash("/a"), "/a/");
  EXPECT_EQ(WithTrailingSlash("/a/"), "/a/");
}

}  // namespace
}  // namespace kelto
