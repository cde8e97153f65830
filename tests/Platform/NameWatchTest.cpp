#include "Platform/NameWatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "TempFolder.h"

namespace kelto {
namespace {

using testing::TTempFolder;
using testing::WriteWholeFile;

// Armed on a folder and one file in it ("watched"), while another file
// ("written") is written as a log writes its own file: which changes end the
// quiet, and which leave it (those must, or every line walks the folder).
TEST(NameWatch, TellsANameOrTheWatchedFileChangedAndNothingElse) {
  const struct {
    const char* name;
    std::function<void(const std::string& folder)> change;
    bool quiet;
  } cases[] = {
      {"nothing", [](const std::string&) {}, true},
      {"the other file written",
       [](const std::string& f) { std::ofstream(f + "written", std::ios::app) << "line\r\n"; }, true},
      {"the other file read", [](const std::string& f) { (void)testing::ReadWholeFile(f + "written"); }, true},
      {"a file made", [](const std::string& f) { WriteWholeFile(f + "new", ""); }, false},
      {"the other file removed", [](const std::string& f) { std::filesystem::remove(f + "written"); }, false},
      {"the other file moved",
       [](const std::string& f) { std::filesystem::rename(f + "written", f + "elsewhere"); }, false},
      {"the watched file emptied", [](const std::string& f) { ::truncate((f + "watched").c_str(), 0); }, false},
      {"the watched file written",
       [](const std::string& f) { std::ofstream(f + "watched", std::ios::app) << "x"; }, false},
      {"the folder removed", [](const std::string& f) { std::filesystem::remove_all(f); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder dir;
    WriteWholeFile(dir.Path() + "written", "");
    WriteWholeFile(dir.Path() + "watched", "full");
    TNameWatch watch;
    EXPECT_FALSE(watch.Quiet());  // never armed
    watch.Arm(dir.Path(), dir.Path() + "watched");
    ASSERT_TRUE(watch.Quiet());
    c.change(dir.Path());
    EXPECT_EQ(watch.Quiet(), c.quiet);
    // Once it told of a change, it stays unquiet until armed again.
    if (!c.quiet) {
      EXPECT_FALSE(watch.Quiet());
    }
  }
}

// Armed again without the file, the file's changes no longer count; armed
// on a folder that is gone, it is never quiet.
TEST(NameWatch, ArmingAgainDropsWhatItNoLongerWatches) {
  TTempFolder dir;
  WriteWholeFile(dir.Path() + "watched", "full");
  TNameWatch watch;
  watch.Arm(dir.Path(), dir.Path() + "watched");
  watch.Arm(dir.Path(), "");
  ASSERT_TRUE(watch.Quiet());
  std::ofstream(dir.Path() + "watched", std::ios::app) << "x";
  EXPECT_TRUE(watch.Quiet());

  watch.Arm(dir.Path() + "gone/", "");
  EXPECT_FALSE(watch.Quiet());
}

}  // namespace
}  // namespace kelto
