// Small POSIX file helpers shared by the readers and writers of the node's files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kelto {

// The folder part of a path without its final "/": "." for a bare name, "/"
// for a name in the root.
std::string FolderOf(const std::string& path);

// Writes all `size` bytes, going on after short writes and interruptions.
// Returns 0, or the errno of the write that failed.
int WriteFully(int fd, const void* data, size_t size);
// The same, telling in `done` how many bytes the file took before a failure.
int WriteFully(int fd, const void* data, size_t size, size_t& done);

// The error OpenRegularFile reports for a path that exists but is no regular
// file (a folder, FIFO, socket or device); no errno has this value.
constexpr int kNotARegularFile = -1;

// The system's text for an errno value, or "Not a regular file" for
// kNotARegularFile, for the node's file error messages.
std::string ErrnoText(int err);

// Opens `path` (links followed) with `flags` and, when O_CREAT is among them,
// `mode`; O_CLOEXEC is added. Anything but a regular file is refused before it
// is opened, and the open itself never blocks (a FIFO or device swapped in
// meanwhile is caught by the check after it), so no operator mistake can hang
// the node. Returns the descriptor, in blocking mode, or -1 with `error` set
// to an errno value or kNotARegularFile.
int OpenRegularFile(const std::string& path, int flags, mode_t mode, int& error);

// Reads from the descriptor's position until the end of the file or until
// `limit` bytes are in `out`, going on after short reads and interruptions.
// Returns 0, or the errno of the read that failed.
int ReadUpTo(int fd, size_t limit, std::string& out);

}  // namespace kelto
