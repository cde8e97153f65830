#include "Platform/FileIO.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelto {

int WriteFully(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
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

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace kelto
