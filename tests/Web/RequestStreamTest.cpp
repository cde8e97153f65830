#include "Web/RequestStream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace kelto {
namespace {

// A connected pair of stream sockets, closed at the end of the test.
struct TSocketPair {
  int Fd[2] = {-1, -1};
  TSocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fd), 0); }
  ~TSocketPair() {
    for (int fd : Fd)
      if (fd >= 0) ::close(fd);
  }
};

// Reads what the peer sends until it shuts its side down.
std::string ReadAll(int AFd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(AFd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

// Writes AParts through the stream as cpp-httplib's write_data does (each
// until it is all taken), flushes, and answers what the peer received.
std::string Exchange(const std::vector<std::string>& AParts) {
  TSocketPair pair;
  std::string received;
  std::thread reader([&] { received = ReadAll(pair.Fd[1]); });
  {
    TRequestStream stream(pair.Fd[0]);
    for (const std::string& part : AParts) {
      size_t offset = 0;
      while (offset < part.size()) {
        const ssize_t n = stream.write(part.data() + offset, part.size() - offset);
        EXPECT_GE(n, 0);
        if (n < 0) break;
        offset += static_cast<size_t>(n);
      }
    }
    EXPECT_TRUE(stream.Flush());
  }
  ::shutdown(pair.Fd[0], SHUT_WR);
  reader.join();
  return received;
}

// The head is held back and sent with the body: whatever the sizes, and
// however the socket splits a send, the peer gets every byte in order.
TEST(RequestStream, HeldHeadAndBodyArriveWholeAndInOrder) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string longHead(5000, 'h');  // beyond what is held: sent as before
  const std::vector<std::vector<std::string>> cases = {
      {head, "abc"},
      {head},                 // a HEAD answer: the head alone, on Flush
      {head, big},            // a body the socket takes in several sends
      {head, big, "tail"},
      {longHead, "abc"},
      {"", head, "abc"},
  };
  for (const auto& parts : cases) {
    std::string expected;
    for (const std::string& part : parts) expected += part;
    EXPECT_EQ(Exchange(parts), expected) << parts.size() << " parts, " << expected.size() << " bytes";
  }
}

// A held interim answer (100 Continue) goes out before the stream waits for
// the body the client sends only once it has it.
TEST(RequestStream, HeldBytesGoOutBeforeAnyRead) {
  TSocketPair pair;
  TRequestStream stream(pair.Fd[0]);
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_EQ(stream.write(interim.data(), interim.size()), static_cast<ssize_t>(interim.size()));
  std::thread client([&] {
    char buffer[64];
    const ssize_t n = ::recv(pair.Fd[1], buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0))), interim);
    EXPECT_EQ(::send(pair.Fd[1], "body", 4, MSG_NOSIGNAL), 4);
  });
  char buffer[16];
  ASSERT_TRUE(stream.is_readable());
  EXPECT_EQ(stream.read(buffer, sizeof buffer), 4);
  client.join();
}

}  // namespace
}  // namespace kelto
