#include "Update/UpdateCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "Platform/AtomicFile.h"
#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Update/UpdateUtils.h"

namespace kelto {

namespace {

constexpr const char* kRecordName = "installed";
constexpr size_t kMaxRecordSize = 16384;

[[noreturn]] void CacheFailure(const std::string& AFolder, const std::string& AWhy) {
  throw EInOutError("Cannot use the package folder \"" + AFolder + "\": " + AWhy);
}

}  // namespace

std::string PackageCacheFolder(const std::string& ATempPath) {
  const std::string folder = TFolder::Combine(ATempPath, "kelto-updates-" + std::to_string(geteuid()));
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) CacheFailure(folder, ErrnoText(errno));
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) CacheFailure(folder, ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) CacheFailure(folder, "not a folder");
  if (st.st_uid != geteuid()) CacheFailure(folder, "it belongs to another user");
  if ((st.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0) CacheFailure(folder, ErrnoText(errno));
  return folder;
}

bool ReadInstalledPackage(const std::string& AFolder, TPackageStamp& AStamp) {
  int error = 0;
  const int fd = OpenRegularFile(TFolder::Combine(AFolder, kRecordName), O_RDONLY, 0, error);
  if (fd < 0) return false;
  std::string text;
  error = ReadUpTo(fd, kMaxRecordSize, text);
  close(fd);
  // "<date>\n<address>\n"
  const size_t line = text.find('\n');
  if (error != 0 || line == std::string::npos || text.empty() || text.back() != '\n') return false;
  int64_t date = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + line, date);
  if (ec != std::errc() || ptr != text.data() + line) return false;
  AStamp.Date = date;
  AStamp.Address = text.substr(line + 1, text.size() - line - 2);
  return true;
}

void WriteInstalledPackage(const std::string& AFolder, const TPackageStamp& AStamp) {
  WriteFileAtomically(TFolder::Combine(AFolder, kRecordName), std::to_string(AStamp.Date) + "\n" + AStamp.Address + "\n",
                      0600, PackageFileFailure);
}

void ForgetInstalledPackage(const std::string& AFolder) { unlink(TFolder::Combine(AFolder, kRecordName).c_str()); }

uint64_t FreeSpace(const std::string& AFolder) {
  struct statvfs fs {};
  if (statvfs(AFolder.c_str(), &fs) != 0) CacheFailure(AFolder, ErrnoText(errno));
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace kelto
