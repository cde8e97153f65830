/*
 * Keeps a second process from taking the same name: the constructor makes the shared temporary
 * folder, opens <name>.pid there without following links, and takes a non-blocking write lock over
 * the whole file. A failure raises EFOpenError when something already stood at the path, else
 * EFCreateError.
 */
#include "Core/AppMutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/ProgramDir.h"
#include "Platform/TempDir.h"

namespace kelto {

std::string GetTempDir() { return WithTrailingSlash(SystemTempDir()) + "tmp"; }

TMutex::TMutex(const std::string& AName) {
  const std::string folder = GetTempDir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw EInOutError("Cannot create folder \"" + folder + "\". " + ec.message());
  FFilePath = WithTrailingSlash(folder) + AName + ".pid";

  struct stat st;
  // lstat looks at the name itself, so a link standing there counts as existing and gives
  // EFOpenError.
  const bool existed = ::lstat(FFilePath.c_str(), &st) == 0;
  auto fail = [&](int err) {
    if (existed) throw EFOpenError("Cannot open file \"" + FFilePath + "\". " + ErrnoText(err));
    throw EFCreateError("Cannot create file \"" + FFilePath + "\". " + ErrnoText(err));
  };
  // The folder is shared and its names predictable: never follow a link
  // planted in place of the lock file.
  FFileStream = ::open(FFilePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (FFileStream < 0) fail(errno);

  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however it grows
  // F_SETLK does not wait: a lock held by another process makes it fail at once.
  if (::fcntl(FFileStream, F_SETLK, &lock) != 0) {
    // errno is saved first, as close may overwrite it.
    const int err = errno;
    ::close(FFileStream);
    FFileStream = -1;
    fail(err);
  }
}

TMutex::~TMutex() {
  if (FFileStream >= 0) ::close(FFileStream);
}

}  // namespace kelto
