#include "Platform/ProgramDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/Sync.h"

namespace kelto {

namespace {

Mutex gLock;
std::string gDir GUARDED_BY(gLock);
// Empty when argument zero named no existing file by its folder.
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

}  // namespace

std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

void SetProgramPath(const char* argv0) {
  const std::string path = argv0 ? argv0 : "";
  const size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (folder.empty() || folder.front() != '/') folder = CurrentDir() + folder;
  // Only a path that names an existing file is taken for the program: a bare
  // name was found along the search path, and a caller may pass any text.
  std::string file = folder + name;
  struct stat st;
  if (slash == std::string::npos || ::stat(file.c_str(), &st) != 0) file.clear();
  MutexLock guard(gLock);
  gDir = folder;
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
