#include "Update/UpdateUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Core/AppConstants.h"
#include "Update/UpdateCache.h"
#include "Update/UpdatePaths.h"
#include "Update/UpdateProgramCheck.h"
#include "Update/UpdateTypes.h"
#include "Update/UpdateZip.h"
#include "Platform/AtomicFile.h"
#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/ProgramDir.h"
#include "Platform/TempDir.h"
#include "Platform/Text.h"

namespace kelto {

namespace {

constexpr mode_t kExtractedFileMode = 0644;

[[noreturn]] void RaiseErrno(const std::string& AWhat, int AErr) {
  throw EInOutError(AWhat + ": " + ErrnoText(AErr));
}

constexpr std::chrono::milliseconds kProgramRenameRetry{3000};

// Marks every descriptor from 3 up close-on-exec without closing it, so a
// failed exec leaves the node as it was.
void MarkDescriptorsCloseOnExec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd < 3 || fd == own) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

// Creates the folders of a relative path under ARoot, segment by segment; an
// existing segment must be a real folder, never a link to elsewhere.
void MakeFolders(const std::string& ARoot, const std::string& ARelative) {
  std::string path = ARoot;
  for (const auto& part : Split(ARelative, "/")) {
    if (part.empty()) continue;
    path += "/" + part;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw EInOutError("Cannot create the folder \"" + path + "\": not a folder");
      continue;
    }
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) RaiseErrno("Cannot create the folder \"" + path + "\"", errno);
  }
}

// A file open for reading, closed on every path.
class TReadFile {
 public:
  explicit TReadFile(const std::string& APath) : FPath(APath), FFd(open(APath.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (FFd < 0) RaiseErrno("Cannot open file \"" + APath + "\"", errno);
  }
  ~TReadFile() { close(FFd); }
  TReadFile(const TReadFile&) = delete;
  TReadFile& operator=(const TReadFile&) = delete;

  // Up to ASize bytes; 0 at the end.
  size_t Read(char* ABuffer, size_t ASize) {
    while (true) {
      const ssize_t n = read(FFd, ABuffer, ASize);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) RaiseErrno("Cannot read \"" + FPath + "\"", errno);
    }
  }

 private:
  std::string FPath;
  int FFd;
};

int ModeOf(const std::string& APath) {
  struct stat st {};
  if (stat(APath.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The updater mode makes a file beside the program and renames it onto the
// program: a folder where that is refused (its mode, a read-only mount) is
// found by trying it.
void CheckFolderWritable(const std::string& AFolder) {
  std::string probe = TFolder::Combine(AFolder, ".kelto-update-XXXXXX");
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) RaiseErrno("Cannot create a file in \"" + AFolder + "\"", errno);
  close(fd);
  unlink(probe.c_str());
}

void CheckFreeSpace(const std::string& AFolder, uint64_t ANeeded) {
  if (FreeSpace(AFolder) < ANeeded)
    throw EInOutError("Not enough free space in \"" + AFolder + "\" for " + std::to_string(ANeeded) + " bytes");
}

void CheckUnpackedSize(const TZipReader& AZip) {
  if (AZip.UnpackedSize() > kMaxUnpackedSize) throw EInOutError("The package unpacks to more than 512 MiB");
}

// What both sides of the hand-over ask of an archive before they write
// anything: safe names, an entry of exactly the program's name, a bounded
// size. Returns the program's entry.
zip_uint64_t CheckArchive(const TZipReader& AZip, const std::string& APackage, const std::string& AProgramName) {
  AZip.CheckSafe(APackage);
  const zip_uint64_t programEntry = AZip.Find(AProgramName);
  if (programEntry == AZip.Count())
    throw EInOutError("The package \"" + APackage + "\" holds no \"" + AProgramName + "\"");
  CheckUnpackedSize(AZip);
  return programEntry;
}

uint64_t FileSize(const std::string& APath) {
  struct stat st {};
  if (stat(APath.c_str(), &st) != 0) RaiseErrno("Cannot open file \"" + APath + "\"", errno);
  return static_cast<uint64_t>(st.st_size);
}

// The hand-over itself, once the program answered its check; false with the
// reason when it did not, or when the process could not be replaced.
bool HandOver(const std::vector<std::string>& AArgs, const TInstallSteps& ASteps, TNotInstalled& AWhy) {
  AWhy.Reason = ProgramCannotRun(AArgs[0], ASteps.ProgramCheckTime, ASteps.CheckStop);
  if (!AWhy.Reason.empty()) {
    AWhy.CannotRun = true;
    return false;
  }
  ASteps.BeforeHandOver();
  if (Exec(AArgs)) return true;
  AWhy.Reason = ErrnoText(errno);
  return false;
}

bool InstallZipPackage(const std::string& APackage, const TInstallSteps& ASteps, TNotInstalled& AWhy) {
  const std::string program = TFolder::GetAppPath();
  const std::string programName = PackageFileName(program);
  const std::string folder = FolderOf(APackage);
  const std::string executable = TFolder::Combine(folder, programName);
  // A leftover of an earlier update must never be what gets started.
  unlink(executable.c_str());
  TZipReader zip(APackage);
  zip.SetCheck(ASteps.CheckStop);
  const zip_uint64_t programEntry = CheckArchive(zip, APackage, programName);
  CheckFolderWritable(FolderOf(program));
  CheckFreeSpace(FolderOf(program), zip.UnpackedSize());
  for (zip_uint64_t i = 0; i < zip.Count(); ++i)
    if (i != programEntry) zip.Verify(i);
  zip.Extract(programEntry, executable, kExtractedFileMode);
  if (const int mode = ModeOf(program); mode >= 0) chmod(executable.c_str(), static_cast<mode_t>(mode));
  return HandOver({executable, "update", program, APackage}, ASteps, AWhy);
}

bool InstallExePackage(const std::string& APackage, const TInstallSteps& ASteps, TNotInstalled& AWhy) {
  const std::string program = TFolder::GetAppPath();
  CheckFolderWritable(FolderOf(program));
  CheckFreeSpace(FolderOf(program), FileSize(APackage));
  if (const int mode = ModeOf(program); mode >= 0) chmod(APackage.c_str(), static_cast<mode_t>(mode));
  return HandOver({APackage, "update", program, APackage}, ASteps, AWhy);
}

}  // namespace

bool Exec(const std::vector<std::string>& AArgs) {
  if (AArgs.empty()) {
    errno = ENOENT;
    return false;
  }
  std::vector<char*> argv;
  for (const auto& arg : AArgs) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Lines written so far must not vanish with this process image.
  std::fflush(stdout);
  std::fflush(stderr);
  MarkDescriptorsCloseOnExec();
  // A blocked mask and an ignored SIGPIPE would both outlive the exec: the
  // new program could not be stopped by SIGTERM.
  sigset_t none, oldMask;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &oldMask);
  struct sigaction byDefault {}, oldPipe {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  sigaction(SIGPIPE, &byDefault, &oldPipe);

  execve(argv[0], argv.data(), environ);

  const int err = errno;
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  errno = err;
  return false;
}

bool InstallPackage(const std::string& APackage, const TInstallSteps& ASteps, TNotInstalled& AWhy) {
  try {
    return FileIsZip(APackage) ? InstallZipPackage(APackage, ASteps, AWhy) : InstallExePackage(APackage, ASteps, AWhy);
  } catch (const EUpdateStopped&) {
    throw;
  } catch (const std::exception& e) {
    AWhy.Reason = e.what();
    return false;
  }
}

bool UpdatePackage(const std::string& AProgram, const std::string& APackage) {
  struct stat st {};
  if (stat(AProgram.c_str(), &st) != 0) RaiseErrno("Cannot open file \"" + AProgram + "\"", errno);
  const mode_t mode = st.st_mode & 07777;
  const std::string folder = FolderOf(AProgram);

  if (FileIsZip(APackage)) {
    TZipReader zip(APackage);
    // Everything is checked before anything changes, and the program comes
    // last, by one rename: a refused or broken package leaves the old program.
    const zip_uint64_t programEntry = CheckArchive(zip, APackage, PackageFileName(AProgram));
    for (zip_uint64_t i = 0; i < zip.Count(); ++i) {
      if (i == programEntry) continue;
      const std::string name = zip.Name(i);
      if (name.back() == '/') {
        MakeFolders(folder, name);
        continue;
      }
      MakeFolders(folder, FolderOf(name) == "." ? "" : FolderOf(name));
      zip.Extract(i, TFolder::Combine(folder, name), kExtractedFileMode);
    }
    zip.Extract(programEntry, AProgram, mode, kProgramRenameRetry);
  } else {
    TReadFile in(APackage);
    TAtomicFile pending(AProgram, mode, PackageFileFailure);
    char buffer[65536];
    while (const size_t n = in.Read(buffer, sizeof buffer)) pending.Write(buffer, n);
    pending.Commit(kProgramRenameRetry);
  }
  return Exec({AProgram, "updated"});
}

}  // namespace kelto
