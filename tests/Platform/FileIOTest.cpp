/*
 * Tests OpenRegularFile, which hands back a descriptor only for a regular file or a newly created
 * one, and reports kNotARegularFile for a FIFO, folder, socket or link to a FIFO without blocking,
 * or an errno value otherwise. One of each kind of node is built in a temporary folder, and every
 * path and flags pair is opened in turn. Each case checks the error out-parameter, the -1 result
 * on failure, and the blocking and close-on-exec flags of a descriptor that comes back.
 */
#include "Platform/FileIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "TempFolder.h"

namespace kelto {
namespace {

TEST(OpenRegularFile, RefusesAnythingButARegularFileWithoutBlocking) {
  testing::TTempFolder dir;
  const std::string regular = dir.Path() + "file", fifo = dir.Path() + "fifo", folder = dir.Path() + "folder",
                    socketPath = dir.Path() + "socket", link = dir.Path() + "link";
  testing::WriteWholeFile(regular, "abc");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder);
  // The link leads to the FIFO, so opening through it would block just as the FIFO itself would;
  // it must be refused too.
  std::filesystem::create_symlink(fifo, link);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and a terminating zero; addr was zero-filled, so copying without
  // the terminator still leaves one.
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  socketPath.copy(addr.sun_path, socketPath.size());
  // Binding is what creates the socket node on disk that the socket case then tries to open.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const struct {
    std::string path;
    int flags;
    int error;
  } cases[] = {
      // A FIFO without a writer or reader would block either open for ever.
      {fifo, O_RDONLY, kNotARegularFile},
      {fifo, O_WRONLY, kNotARegularFile},
      {fifo, O_WRONLY | O_CREAT | O_TRUNC, kNotARegularFile},
      {link, O_RDONLY, kNotARegularFile},
      {folder, O_RDONLY, kNotARegularFile},
      {socketPath, O_RDONLY, kNotARegularFile},
      {dir.Path() + "missing", O_RDONLY, ENOENT},
      {regular, O_RDONLY, 0},
      {regular, O_RDWR, 0},
      {dir.Path() + "new", O_WRONLY | O_CREAT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
    // A sentinel that matches no case, so a call that never sets error fails even the cases that
    // expect 0.
    int error = 12345;
    const int fd = OpenRegularFile(c.path, c.flags, 0600, error);
    EXPECT_EQ(error, c.error);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      continue;
    }
    ASSERT_GE(fd, 0);
    // Handed over in blocking mode, closed on exec.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(fd);
  }
  close(listener);
  // The custom error number must have its own text, not only the system's errno values.
  EXPECT_EQ(ErrnoText(kNotARegularFile), "Not a regular file");
  EXPECT_EQ(testing::ReadWholeFile(regular), "abc");
}

}  // namespace
}  // namespace kelto
