#include "Update/UpdateUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Core/AppConstants.h"
#include "Update/UpdateCore.h"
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

// An archive opened for reading, closed on every path.
class TZipReader {
 public:
  explicit TZipReader(const std::string& APath) {
    int err = 0;
    FZip = zip_open(APath.c_str(), ZIP_RDONLY, &err);
    if (!FZip) {
      zip_error_t error;
      zip_error_init_with_code(&error, err);
      const std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw EInOutError("Cannot open the package \"" + APath + "\": " + text);
    }
  }
  ~TZipReader() { zip_discard(FZip); }
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  zip_uint64_t Count() const { return static_cast<zip_uint64_t>(zip_get_num_entries(FZip, 0)); }

  std::string Name(zip_uint64_t AIndex) const {
    const char* name = zip_get_name(FZip, AIndex, ZIP_FL_ENC_RAW);
    if (!name) throw EInOutError(std::string("Cannot read the package: ") + zip_strerror(FZip));
    return name;
  }

  bool IsLink(zip_uint64_t AIndex) const {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(FZip, AIndex, 0, &system, &attributes) != 0) return false;
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
  }

  // Every name is safe and no entry is a link.
  bool AllSafe() const {
    for (zip_uint64_t i = 0; i < Count(); ++i)
      if (!SafeEntryName(Name(i)) || IsLink(i)) return false;
    return true;
  }

  // Extracts an entry to APath through a TAtomicFile: the bytes count only
  // once libzip has read to the end and checked the CRC.
  void Extract(zip_uint64_t AIndex, const std::string& APath, mode_t AMode, bool ARetry = false) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(FZip, AIndex, 0, &stat) != 0)
      throw EInOutError(std::string("Cannot read the package: ") + zip_strerror(FZip));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(FZip, AIndex, 0), zip_fclose);
    if (!file) throw EInOutError(std::string("Cannot read the package: ") + zip_strerror(FZip));
    TAtomicFile pending(APath, AMode, PackageFileFailure);
    char buffer[65536];
    zip_uint64_t total = 0;
    while (true) {
      const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      if (n < 0) throw EInOutError(std::string("Cannot read the package: ") + zip_file_strerror(file.get()));
      if (n == 0) break;
      pending.Write(buffer, static_cast<size_t>(n));
      total += static_cast<zip_uint64_t>(n);
    }
    if ((stat.valid & ZIP_STAT_SIZE) && total != stat.size) throw EInOutError("Cannot read the package: size mismatch");
    pending.Commit(ARetry ? kProgramRenameRetry : std::chrono::milliseconds(0));
  }

 private:
  zip_t* FZip = nullptr;
};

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

}  // namespace

void PackageFileFailure(TAtomicStep AStep, int AErr, const std::string& APath, const std::string& ATempPath) {
  switch (AStep) {
    case TAtomicStep::Create:
      RaiseErrno("Cannot create a file in \"" + FolderOf(APath) + "\"", AErr);
    case TAtomicStep::Write:
      RaiseErrno("Cannot write \"" + ATempPath + "\"", AErr);
    case TAtomicStep::Replace:
      break;
  }
  RaiseErrno("Cannot replace \"" + APath + "\"", AErr);
}

std::string TFolder::Combine(const std::string& APath1, const std::string& APath2) {
  if (APath1.empty()) return APath2;
  if (APath1.back() == '/') return APath1 + APath2;
  return APath1 + "/" + APath2;
}

std::string TFolder::GetAppPath() { return ProgramFile(); }

std::string TFolder::GetTempPath() { return SystemTempDir(); }

bool FileIsZip(const std::string& AName) {
  return AName.size() >= 4 && SameText(std::string_view(AName).substr(AName.size() - 4), ".zip");
}

bool SafeEntryName(const std::string& AName) {
  if (AName.empty() || AName[0] == '/') return false;
  if (AName.find('\\') != std::string::npos || AName.find('\0') != std::string::npos) return false;
  const auto parts = Split(AName, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (parts[i] == ".." || parts[i] == ".") return false;
    if (parts[i].empty() && !(last && i > 0)) return false;  // only a folder entry's final "/"
  }
  return true;
}

bool Exec(const std::vector<std::string>& AArgs) {
  if (AArgs.empty()) {
    errno = ENOENT;
    return false;
  }
  std::vector<char*> argv;
  for (const auto& arg : AArgs) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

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

  execve(argv[0], argv.data(), envp);

  const int err = errno;
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  errno = err;
  return false;
}

bool InstallPackage(const std::string& APackage) {
  return FileIsZip(APackage) ? InstallZipPackage(APackage) : InstallExePackage(APackage);
}

bool InstallZipPackage(const std::string& APackage) {
  const std::string program = TFolder::GetAppPath();
  const std::string programName = PackageFileName(program);
  const std::string folder = FolderOf(APackage);
  const std::string executable = TFolder::Combine(folder, programName);
  // A leftover of an earlier update must never be what gets started.
  unlink(executable.c_str());
  if (!UnzipThis(APackage, programName, folder)) return false;
  if (const int mode = ModeOf(program); mode >= 0) chmod(executable.c_str(), static_cast<mode_t>(mode));
  return Exec({executable, "update", program, APackage});
}

bool InstallExePackage(const std::string& APackage) {
  const std::string program = TFolder::GetAppPath();
  if (const int mode = ModeOf(program); mode >= 0) chmod(APackage.c_str(), static_cast<mode_t>(mode));
  return Exec({APackage, "update", program, APackage});
}

bool UnzipThis(const std::string& AArchive, const std::string& AName, const std::string& AFolder) {
  TZipReader zip(AArchive);
  if (!zip.AllSafe()) return false;
  for (zip_uint64_t i = 0; i < zip.Count(); ++i) {
    const std::string name = zip.Name(i);
    if (!SameText(name, AName)) continue;
    zip.Extract(i, TFolder::Combine(AFolder, name), kExtractedFileMode);
    return true;
  }
  return false;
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
    if (!zip.AllSafe()) throw EInOutError("The package \"" + APackage + "\" holds an unsafe entry");
    const std::string programName = PackageFileName(AProgram);
    zip_uint64_t programEntry = zip.Count();
    for (zip_uint64_t i = 0; i < zip.Count() && programEntry == zip.Count(); ++i)
      if (zip.Name(i) == programName) programEntry = i;
    if (programEntry == zip.Count())
      throw EInOutError("The package \"" + APackage + "\" holds no \"" + programName + "\"");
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
    zip.Extract(programEntry, AProgram, mode, true);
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
