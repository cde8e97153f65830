#include "Platform/ProgramDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <utility>

#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/Sync.h"

namespace kelto {

namespace {

Mutex gLock;
std::string gDir GUARDED_BY(gLock);
// Empty when nothing is recorded, or argument zero named no existing file.
std::string gFile GUARDED_BY(gLock);

std::string CurrentDir() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return std::string();
  return WithTrailingSlash(std::move(cwd));
}

// The file the system started, from /proc/self/exe.
std::string StartedFile() {
  char buffer[4097];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) throw EInOutError("Cannot read the program path: " + ErrnoText(errno));
  std::string path(buffer, static_cast<size_t>(n));
  // A program file replaced while running reads back with this mark.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0 &&
      ::access(path.c_str(), F_OK) != 0)
    path.resize(path.size() - deleted.size());
  return path;
}

// What execvp searches when PATH is unset.
std::string DefaultSearchPath() {
  char buffer[256];
  const size_t size = ::confstr(_CS_PATH, buffer, sizeof buffer);
  return size > 0 && size <= sizeof buffer ? std::string(buffer) : std::string("/bin:/usr/bin");
}

// The folder of a path that names one, with its trailing "/".
std::string FolderWithSlash(const std::string& APath) { return WithTrailingSlash(FolderOf(APath)); }

bool IsExecutableFile(const std::string& APath) {
  struct stat st;
  return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, APath.c_str(), X_OK, AT_EACCESS) == 0;
}

// True when both name the same file once links are followed; true as well
// when the system cannot tell, so that a found file is then taken as it is.
bool IsRunningFile(const std::string& APath) {
  struct stat found, running;
  if (::stat("/proc/self/exe", &running) != 0) return true;
  return ::stat(APath.c_str(), &found) == 0 && found.st_dev == running.st_dev && found.st_ino == running.st_ino;
}

// The folder and file of a program started by a bare name: the file found
// along PATH when it is the one running; otherwise (argument zero chosen by
// whoever started it) the running file, so that the data folder and the file
// an update replaces never part. Empty when even that cannot be told.
std::pair<std::string, std::string> FoundProgram(const std::string& AName) {
  std::string file = FindOnSearchPath(AName, std::getenv("PATH"), CurrentDir());
  if (file.empty() || !IsRunningFile(file)) {
    try {
      file = StartedFile();
    } catch (const EInOutError&) {
      return {};
    }
  }
  return {FolderWithSlash(file), file};
}

}  // namespace

std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string FindOnSearchPath(const std::string& AName, const char* ASearchPath, const std::string& ACurrentDir) {
  if (AName.empty() || AName.find('/') != std::string::npos) return std::string();
  const std::string searchPath = ASearchPath ? ASearchPath : DefaultSearchPath();
  size_t start = 0;
  while (true) {
    const size_t end = std::min(searchPath.find(':', start), searchPath.size());
    const std::string entry = searchPath.substr(start, end - start);
    std::string folder;
    if (entry.empty() || entry == ".")
      folder = ACurrentDir;
    else if (entry.front() == '/')
      folder = WithTrailingSlash(entry);
    else if (!ACurrentDir.empty())
      folder = ACurrentDir + WithTrailingSlash(entry);
    // A relative folder with no current folder to lie in is passed over.
    if (!folder.empty() && IsExecutableFile(folder + AName)) return folder + AName;
    if (end == searchPath.size()) return std::string();
    start = end + 1;
  }
}

void SetProgramPath(const char* argv0) {
  const std::string path = argv0 ? argv0 : "";
  std::string folder, file;  // both empty: nothing recorded
  if (path.find('/') == std::string::npos) {
    if (!path.empty()) std::tie(folder, file) = FoundProgram(path);
  } else {
    folder = FolderWithSlash(path);
    if (folder.front() != '/') folder = CurrentDir() + folder;
    // Only a path that names an existing file is taken for the program: a
    // caller may pass any text.
    file = folder + path.substr(path.rfind('/') + 1);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) file.clear();
  }
  MutexLock guard(gLock);
  gDir = std::move(folder);
  gFile = std::move(file);
}

std::string ProgramDir() {
  {
    MutexLock guard(gLock);
    if (!gDir.empty()) return gDir;
  }
  return CurrentDir();
}

std::string ProgramFile() {
  {
    MutexLock guard(gLock);
    if (!gFile.empty()) return gFile;
  }
  return StartedFile();
}

}  // namespace kelto
