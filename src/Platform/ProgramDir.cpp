#include "Platform/ProgramDir.h"

#include <filesystem>
#include <utility>

#include "Platform/Sync.h"

namespace kelto {

namespace {

Mutex gLock;
std::string gDir GUARDED_BY(gLock);
std::string gFile GUARDED_BY(gLock);

std::string CurrentDir() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return std::string();
  return WithTrailingSlash(std::move(cwd));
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
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (folder.empty() || folder.front() != '/') folder = CurrentDir() + folder;
  MutexLock guard(gLock);
  gDir = folder;
  gFile = folder + name;
}

std::string ProgramDir() {
  {
    MutexLock guard(gLock);
    if (!gDir.empty()) return gDir;
  }
  return CurrentDir();
}

std::string ProgramFile() {
  MutexLock guard(gLock);
  return gFile;
}

}  // namespace kelto
