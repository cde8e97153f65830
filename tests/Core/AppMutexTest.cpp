/*
 * Checks GetTempDir and the cross-process guard TMutex. GetTempDir is driven through TMPDIR, TMP
 * and TEMP. The fixture then points TMPDIR at a fresh folder, so a guard named kelto-guard lands
 * at that folder's tmp/kelto-guard.pid. The guard does not conflict inside one process, so the
 * conflict tests fork: a child either tries to take a guard the parent holds, or takes one and
 * tells the parent over a pipe.
 */
#include "Core/AppMutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/Exceptions.h"
#include "TempFolder.h"
#include "TempVariables.h"

namespace kelto {
namespace {

using testing::TTempFolder;
using testing::TTempVariables;

TEST(TempDir, ComesFromTheEnvironment) {
  TTempVariables env;
  // Each row sets TMPDIR, TMP and TEMP (nullptr leaves one unset). The first set, non-empty
  // variable wins in that order, a trailing slash is dropped, /tmp is the fallback, and tmp is
  // appended in every row.
  const struct {
    const char* tmpdir;
    const char* tmp;
    const char* temp;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, "/tmp/tmp"},
      {"/var/t", nullptr, nullptr, "/var/t/tmp"},
      {"/var/t/", nullptr, nullptr, "/var/t/tmp"},
      {nullptr, "/a", "/b", "/a/tmp"},
      {nullptr, nullptr, "/b", "/b/tmp"},
      {"/x", "/a", "/b", "/x/tmp"},
      {"", nullptr, "/b", "/b/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TTempVariables::SetAll(c.tmpdir, c.tmp, c.temp);
    EXPECT_EQ(GetTempDir(), c.expected);
  }
}

class MutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TTempVariables::Set("TMPDIR", dir.Path().c_str());
    path = dir.Path() + "tmp/kelto-guard.pid";
  }

  // Runs `body` in a child process and returns its exit status.
  template <typename Body>
  static int InChild(Body body) {
    const pid_t pid = ::fork();
    // _exit skips atexit handlers and stream flushing, so the child does not run the framework's
    // shutdown again; the body's value becomes the exit status.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, a value no body returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TTempVariables env;
  TTempFolder dir;
  std::string path;
};

TEST_F(MutexTest, MakesTheFolderAndAnEmptyFileThatStays) {
  {
    TMutex guard("kelto-guard");
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  // The file outlives the guard: releasing the lock does not delete it.
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(MutexTest, AnotherProcessCannotTakeAHeldGuard) {
  TMutex guard("kelto-guard");
  // The child gives 0 only when the second guard is refused with EFOpenError, 1 when it was taken,
  // and 2 for any other exception.
  const int status = InChild([] {
    try {
      TMutex second("kelto-guard");
      return 1;
    } catch (const EFOpenError&) {
      return 0;
    } catch (...) {
      return 2;
    }
  });
  EXPECT_EQ(status, 0);
  // Within one process the lock does not conflict.
  EXPECT_NO_THROW(TMutex again("kelto-guard"));
}

TEST_F(MutexTest, TheLockEndsWithItsProcess) {
  // ready tells the parent that the child holds the guard; closing release tells the child to end.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);  // a child that cannot finish must fail the test, not hang it
    ::close(ready[0]);
    ::close(release[1]);
    char c = 1;
    try {
      new TMutex("kelto-guard");  // never freed: the process ends holding it
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  const bool holding = ::read(ready[0], &c, 1) == 1;  // 0 when the child ended early
  if (holding) {
    EXPECT_THROW(TMutex held("kelto-guard"), EFOpenError);
  }
  ::close(release[1]);  // lets the child end
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Asserted after waitpid, so the child is reaped even when it could not take the guard.
  ASSERT_TRUE(holding) << "the child could not take the guard";

  EXPECT_TRUE(std::filesystem::exists(path));
  // The dead child's file remains, yet a new guard succeeds, so the lock ended with the process,
  // not with the file.
  EXPECT_NO_THROW(TMutex free("kelto-guard"));
}

TEST_F(MutexTest, RefusesALinkInPlaceOfTheLockFile) {
  std::filesystem::create_directories(dir.Path() + "tmp");
  const std::string target = dir.Path() + "elsewhere";
  std::filesystem::create_symlink(target, path);
  EXPECT_THROW(TMutex guard("kelto-guard"), EFOpenError);
  // An absent target shows the link was refused, not opened through.
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace kelto
