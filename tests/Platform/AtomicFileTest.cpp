/*
 * Tests the atomic file writer through a failure callback that records what it is given and then
 * throws, so each test can check the reported step, errno, target path and temporary path. The
 * tests cover the final content and permission bits, writing in pieces, replacing a symlink
 * itself, a hidden temporary file beside the name, an uncommitted write, rename failures with and
 * without a retry window, creation failures, a disk limit hit mid-write in a forked child, and a
 * callback that returns without throwing. Names() lists the folder so each test can check that no
 * temporary file is left behind.
 */
#include "Platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Exceptions.h"
#include "TempFolder.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::TTempFolder;
using testing::WriteWholeFile;

// The last failure a writer reported, for the wording below.
struct TReported {
  // gReported holds only the last call, so each check reads it right after the failure it expects.
  TAtomicStep Step;
  int Err;
  std::string Path;
  std::string TempPath;
};
TReported gReported;

class ETestFailure : public Exception {
 public:
  using Exception::Exception;
};

// Throws after recording so the failing write stops at the reported step, as a real failure
// callback would.
void Record(TAtomicStep AStep, int AErr, const std::string& APath, const std::string& ATempPath) {
  gReported = {AStep, AErr, APath, ATempPath};
  throw ETestFailure("failed");
}

// Returns normally, to show that the writer still raises its own EInOutError when the callback
// does not throw.
void ForgetsToRaise(TAtomicStep, int, const std::string&, const std::string&) {}

int ModeOf(const std::string& path) {
  struct stat st {};
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits; a failed stat gives -1, which matches no mode.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // Every name in the folder, hidden ones included.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(FDir.Path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The folder path already ends in a separator, so the name is appended straight on.
  std::string Target() const { return FDir.Path() + "f.txt"; }

  TTempFolder FDir;
};

TEST_F(AtomicFileTest, WritesTheWholeContentWithItsMode) {
  WriteFileAtomically(Target(), "new content", 0640, Record);
  EXPECT_EQ(ReadWholeFile(Target()), "new content");
  EXPECT_EQ(ModeOf(Target()), 0640);
  EXPECT_EQ(Names(), std::vector<std::string>{"f.txt"});
  // Without a mode the file stays private.
  WriteFileAtomically(FDir.Path() + "g", "", std::nullopt, Record);
  // Passing std::nullopt as the mode gives 0600.
  EXPECT_EQ(ModeOf(FDir.Path() + "g"), 0600);
}

TEST_F(AtomicFileTest, StreamsInPiecesAndReplacesALinkNotItsTarget) {
  const std::string other = FDir.Path() + "other";
  WriteWholeFile(other, "other file");
  fs::create_symlink(other, Target());
  {
    TAtomicFile file(Target(), 0755, Record);
    file.Write("ab", 2);
    file.Write("", 0);
    file.Write("cd", 2);
    // Nothing shows under the name before the commit.
    EXPECT_TRUE(fs::is_symlink(Target()));
    // The rename replaces the link itself, so the link's target keeps its old content.
    file.Commit();
  }
  EXPECT_FALSE(fs::is_symlink(Target()));
  EXPECT_EQ(ReadWholeFile(Target()), "abcd");
  EXPECT_EQ(ModeOf(Target()), 0755);
  EXPECT_EQ(ReadWholeFile(other), "other file");
  EXPECT_EQ(Names(), (std::vector<std::string>{"f.txt", "other"}));
}

TEST_F(AtomicFileTest, TheTemporaryFileIsHiddenBesideTheName) {
  TAtomicFile file(Target(), std::nullopt, Record);
  const auto names = Names();
  ASSERT_EQ(names.size(), 1u);
  // The temporary name is a dot, the target's name, a dot and six characters, like
  // ".f.txt.XXXXXX".
  EXPECT_EQ(names[0].rfind(".f.txt.", 0), 0u) << names[0];
  EXPECT_EQ(names[0].size(), std::string(".f.txt.XXXXXX").size());
}

TEST_F(AtomicFileTest, AWriteGivenUpLeavesTheOldContentAndNoTemporaryFile) {
  WriteWholeFile(Target(), "old");
  {
    // Destroyed without Commit: the old content stays and the temporary file is removed.
    TAtomicFile file(Target(), 0600, Record);
    file.Write("new", 3);
  }
  EXPECT_EQ(ReadWholeFile(Target()), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"f.txt"});
}

TEST_F(AtomicFileTest, AFailedRenameRaisesAndLeavesNoTemporaryFile) {
  // A folder that is not empty cannot be replaced by a file.
  fs::create_directories(Target() + "/inside");
  try {
    WriteFileAtomically(Target(), "new", 0600, Record);
    ADD_FAILURE() << "no error";
  } catch (const ETestFailure&) {
    EXPECT_EQ(gReported.Step, TAtomicStep::Replace);
    EXPECT_EQ(gReported.Err, EISDIR);
    EXPECT_EQ(gReported.Path, Target());
    EXPECT_EQ(gReported.TempPath.rfind(FDir.Path() + ".f.txt.", 0), 0u) << gReported.TempPath;
  }
  EXPECT_TRUE(fs::is_directory(Target() + "/inside"));
  EXPECT_EQ(Names(), std::vector<std::string>{"f.txt"});
}

TEST_F(AtomicFileTest, ARetriedRenameWaitsThenFails) {
  fs::create_directories(Target() + "/inside");
  TAtomicFile file(Target(), std::nullopt, Record);
  const auto start = std::chrono::steady_clock::now();
  // Given 100 ms, Commit keeps retrying the rename until that time is used up and only then
  // reports, so the elapsed time is at least 100 ms.
  EXPECT_THROW(file.Commit(std::chrono::milliseconds(100)), ETestFailure);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(gReported.Step, TAtomicStep::Replace);
}

TEST_F(AtomicFileTest, AFolderThatCannotHoldTheFileFailsAtCreate) {
  const std::string missing = FDir.Path() + "no/such/f.txt";
  EXPECT_THROW(TAtomicFile(missing, 0600, Record), ETestFailure);
  EXPECT_EQ(gReported.Step, TAtomicStep::Create);
  EXPECT_EQ(gReported.Err, ENOENT);
  EXPECT_EQ(gReported.Path, missing);
  // A name whose temporary name is too long for the system.
  const std::string longName = FDir.Path() + std::string(250, 'n');
  EXPECT_THROW(WriteFileAtomically(longName, "x", std::nullopt, Record), ETestFailure);
  EXPECT_EQ(gReported.Step, TAtomicStep::Create);
  EXPECT_EQ(gReported.Err, ENAMETOOLONG);
  EXPECT_TRUE(Names().empty());
}

// A disk that fills up in the middle: the write fails, the name keeps the old
// content whole, and the temporary file goes.
TEST_F(AtomicFileTest, AWriteCutShortLeavesTheOldFileWhole) {
  const std::string old(1000, 'o');
  WriteWholeFile(Target(), old);
  const pid_t pid = ::fork();
  // The child process takes the file-size limit, so the test runner itself is never limited.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes lets the first part of the 10000 bytes through and then fails the write partway.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      // Exit code 0 means the expected Write step and EFBIG were reported, 2 any other report, 1
      // no error at all; _exit skips the test framework's exit handlers in the child.
      WriteFileAtomically(Target(), std::string(10000, 'n'), 0600, Record);
    } catch (const ETestFailure&) {
      ::_exit(gReported.Step == TAtomicStep::Write && gReported.Err == EFBIG ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The 1000-byte old content must survive whole, and Names() shows the partly written temporary
  // file was removed.
  EXPECT_EQ(ReadWholeFile(Target()), old);
  EXPECT_EQ(Names(), std::vector<std::string>{"f.txt"});
}

TEST_F(AtomicFileTest, AWordingThatDoesNotRaiseStillFailsTheWrite) {
  const std::string missing = FDir.Path() + "no/f.txt";
  try {
    WriteFileAtomically(missing, "x", std::nullopt, ForgetsToRaise);
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    // The message is made from the errno given to the callback, here ENOENT for the missing
    // folder.
    EXPECT_EQ(e.Message(), "Cannot write file \"" + missing + "\". No such file or directory");
  }
}

}  // namespace
}  // namespace kelto
