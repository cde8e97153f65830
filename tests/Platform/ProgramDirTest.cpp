#include "Platform/ProgramDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TempFolder.h"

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

// A bare name was found along the search path: its folder is unknown, so the
// data folder is the current one and the program file the one the system started.
TEST_F(ProgramPathTest, ABareNameOrNothingGivesTheStartedFile) {
  for (const char* argv0 : {"kelto", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(argv0 ? argv0 : "(null)");
    SetProgramPath(argv0);
    EXPECT_EQ(ProgramDir(), WithTrailingSlash(fs::current_path().string()));
    EXPECT_EQ(ProgramFile(), StartedFile());
  }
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
