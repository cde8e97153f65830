// Small POSIX file helpers shared by the writers of the node's files.
#pragma once

#include <cstddef>
#include <string>

namespace kelto {

// Writes all `size` bytes, going on after short writes and interruptions.
// Returns 0, or the errno of the write that failed.
int WriteFully(int fd, const void* data, size_t size);

// The system's text for an errno value, for the node's file error messages.
std::string ErrnoText(int err);

}  // namespace kelto
