/*
 * Implements the file helpers with plain POSIX calls. A call interrupted by EINTR is retried, and
 * errno values are returned rather than raised, so each caller words its own exception.
 */
#include "Platform/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelto {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // For example, "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int WriteFully(int fd, const void* data, size_t size) {
  size_t done = 0;
  return WriteFully(fd, data, size, done);
}

int WriteFully(int fd, const void* data, size_t size, size_t& done) {
  const char* p = static_cast<const char*>(data);
  done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

std::string ErrnoText(int err) {
  if (err == kNotARegularFile) return "Not a regular file";
  return std::strerror(err);
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode, int& error) {
  // Looked at first, so that a FIFO or device is never opened at all: opening
  // one can block for ever or act on the device.
  struct stat st;
  // A failed stat, such as for a missing file, is not an error here: open decides, and it may
  // create the file under O_CREAT.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = kNotARegularFile;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  error = 0;
  // The check is made again on the object actually opened, because the path may have been swapped
  // after the stat. Once that passes, O_NONBLOCK is cleared so that later reads and writes block
  // normally.
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = kNotARegularFile;
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    error = errno;
  if (error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ReadUpTo(int fd, size_t limit, std::string& out) {
  char buffer[16384];
  while (out.size() < limit) {
    // Bytes already in out count toward the limit. For example, with a limit of 20000 and 5000
    // bytes held, the call asks for 15000, capped at the buffer's 16384.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace kelto
