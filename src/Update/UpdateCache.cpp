/*
 * Manages the updater's per-user package folder and, for each program path, a record of the last
 * package handed over. A record's file name is the hex SHA-256 of the path; its content is the
 * date, the path and the address on three lines, and reading accepts it only when the stored path
 * matches the one asked for. Writes are atomic, and folder failures raise EInOutError through
 * CacheFailure.
 */
#include "Update/UpdateCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "Crypto/Crypto.h"
#include "Platform/AtomicFile.h"
#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/HexCodec.h"
#include "Update/UpdatePaths.h"
#include "Update/UpdateTypes.h"

namespace kelto {

namespace {

// Reading stops after this many bytes, bounding what a record file can make the reader hold.
constexpr size_t kMaxRecordSize = 16384;

// One record a program: a path may be longer than a file name, so the name
// holds its digest, and the record the path itself.
std::string RecordPath(const std::string& AFolder, const std::string& AProgram) {
  uint8_t digest[32];
  Sha256(reinterpret_cast<const uint8_t*>(AProgram.data()), AProgram.size(), digest);
  return TFolder::Combine(AFolder, "installed-" + HexText(digest, sizeof digest));
}

[[noreturn]] void CacheFailure(const std::string& AFolder, const std::string& AWhy) {
  throw EInOutError("Cannot use the package folder \"" + AFolder + "\": " + AWhy);
}

}  // namespace

std::string PackageCacheFolder(const std::string& ATempPath) {
  const std::string folder = TFolder::Combine(ATempPath, "kelto-updates-" + std::to_string(geteuid()));
  // An existing folder is checked rather than trusted: lstat does not follow a link, so a link at
  // this name fails S_ISDIR.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) CacheFailure(folder, ErrnoText(errno));
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) CacheFailure(folder, ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) CacheFailure(folder, "not a folder");
  if (st.st_uid != geteuid()) CacheFailure(folder, "it belongs to another user");
  // Only the mode bits are compared; chmod runs just when they differ, e.g. 0755 is narrowed to
  // 0700.
  if ((st.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0) CacheFailure(folder, ErrnoText(errno));
  return folder;
}

bool ReadInstalledPackage(const std::string& AFolder, const std::string& AProgram, TPackageStamp& AStamp) {
  int error = 0;
  const int fd = OpenRegularFile(RecordPath(AFolder, AProgram), O_RDONLY, 0, error);
  if (fd < 0) return false;
  std::string text;
  error = ReadUpTo(fd, kMaxRecordSize, text);
  close(fd);
  // "<date>\n<program>\n<address>\n": the program is known, so neither it nor
  // the address needs an escape.
  const size_t line = text.find('\n');
  if (error != 0 || line == std::string::npos || text.empty() || text.back() != '\n') return false;
  const std::string program = AProgram + "\n";
  if (text.compare(line + 1, program.size(), program) != 0) return false;
  const size_t address = line + 1 + program.size();
  // A record ending right after the program line has no address and is refused; "5\nP\n\n" still
  // gives an empty address.
  if (address >= text.size()) return false;
  int64_t date = 0;
  // The whole first line must be the number, so "12x" or an empty line fails.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + line, date);
  if (ec != std::errc() || ptr != text.data() + line) return false;
  AStamp.Date = date;
  AStamp.Address = text.substr(address, text.size() - address - 1);
  return true;
}

void WriteInstalledPackage(const std::string& AFolder, const std::string& AProgram, const TPackageStamp& AStamp) {
  WriteFileAtomically(RecordPath(AFolder, AProgram),
                      std::to_string(AStamp.Date) + "\n" + AProgram + "\n" + AStamp.Address + "\n", 0600,
                      PackageFileFailure);
}

void ForgetInstalledPackage(const std::string& AFolder, const std::string& AProgram) {
  unlink(RecordPath(AFolder, AProgram).c_str());
}

uint64_t FreeSpace(const std::string& AFolder) {
  struct statvfs fs {};
  if (statvfs(AFolder.c_str(), &fs) != 0) CacheFailure(AFolder, ErrnoText(errno));
  // Free blocks for unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
  // 4096000.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace kelto
