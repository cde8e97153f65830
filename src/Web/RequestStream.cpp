/*
 * Wraps one connection socket for cpp-httplib. Reads go through a 4096-byte buffer and copy the
 * head bytes aside until the blank line. Writes hold back a small first write and send it with the
 * next one. Every wait is a poll bounded by a per-call time and, for reads, by the whole-request
 * deadline set at construction. Held bytes go out through Flush and SendHeld before any read or
 * wait.
 */
#include "Web/RequestStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelto {

namespace {

constexpr size_t kMaxHeadSize = 64 << 10;
constexpr auto kRequestReadTime = std::chrono::seconds(30);
constexpr auto kReadTime = std::chrono::seconds(5);
constexpr auto kWriteTime = std::chrono::seconds(5);

// Fills AIp and APort from getpeername or getsockname; on failure they stay empty and 0, and a
// family other than IPv4 or IPv6 gives an empty text with port 0.
void Address(int ASocket, int (*AGet)(int, sockaddr*, socklen_t*), std::string& AIp, int& APort) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  AIp.clear();
  APort = 0;
  if (AGet(ASocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* ip4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &ip4->sin_addr, text, sizeof(text));
    APort = ntohs(ip4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* ip6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &ip6->sin6_addr, text, sizeof(text));
    APort = ntohs(ip6->sin6_port);
  }
  AIp = text;
}

}  // namespace

bool WaitSocket(int ASocket, short AEvents, std::chrono::milliseconds ATime) {
  pollfd entry{ASocket, AEvents, 0};
  const auto until = std::chrono::steady_clock::now() + ATime;
  for (;;) {
    // The time left is taken again after each signal, so interrupted polls together wait no longer
    // than ATime.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int rc = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    // A timeout (0) or a failing poll gives false; poll also reports an error or hang-up on the
    // socket as ready, which gives true.
    if (rc >= 0 || errno != EINTR) return rc > 0;
  }
}

TRequestStream::TRequestStream(int ASocket)
    : FSocket(ASocket), FReadDeadline(std::chrono::steady_clock::now() + kRequestReadTime) {}

bool TRequestStream::is_readable() const {
  if (FStart < FEnd) return true;
  // The client may wait for what is held (an interim answer) before it sends more.
  return Flush() && WaitSocket(FSocket, POLLIN, ReadWait());
}

bool TRequestStream::is_writable() const { return Flush() && WaitSocket(FSocket, POLLOUT, kWriteTime); }

ssize_t TRequestStream::read(char* APtr, size_t ASize) {
  if (FStart == FEnd) {
    if (!Flush()) return -1;
    // The cap is checked only before each receive, so a head without its end is refused once 64
    // KiB are kept; the kept head can pass that by less than one buffer.
    if (!FHeadDone && FHead.size() >= kMaxHeadSize) return -1;
    // Bytes already there are taken at once; the wait is only for bytes to come.
    ssize_t n = Receive(MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitSocket(FSocket, POLLIN, ReadWait())) return -1;
      n = Receive(0);
    }
    // 0 (the peer's end) or a failure goes back to cpp-httplib as it is.
    if (n <= 0) return n;
    FStart = 0;
    FEnd = static_cast<size_t>(n);
  }
  const size_t n = std::min(ASize, FEnd - FStart);
  std::memcpy(APtr, FBuffer + FStart, n);
  FStart += n;
  // Once the blank line is seen, the rest (the body) is not kept.
  for (size_t i = 0; i < n && !FHeadDone; ++i) KeepHeadByte(APtr[i]);
  return static_cast<ssize_t>(n);
}

ssize_t TRequestStream::write(const char* APtr, size_t ASize) {
  if (!FWritten) {
    FWritten = true;
    // Only a first write of 1 to 2048 bytes is held, and it is reported as written; a larger or
    // empty first write goes straight out.
    if (ASize > 0 && ASize <= kMaxHeld) {
      std::memcpy(FHeld, APtr, ASize);
      FHeldStart = 0;
      FHeldEnd = ASize;
      return static_cast<ssize_t>(ASize);
    }
  }
  if (FHeldStart < FHeldEnd) return SendHeld(APtr, ASize);
  // Room already there is taken at once; the wait is only for room to come.
  ssize_t n = Send(APtr, ASize, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!is_writable()) return -1;
    n = Send(APtr, ASize, 0);
  }
  return n;
}

bool TRequestStream::Flush() const { return FHeldStart == FHeldEnd || SendHeld(nullptr, 0) >= 0; }

ssize_t TRequestStream::SendHeld(const char* APtr, size_t ASize) const {
  while (FHeldStart < FHeldEnd) {
    iovec parts[2] = {{FHeld + FHeldStart, FHeldEnd - FHeldStart}, {const_cast<char*>(APtr), ASize}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = ASize > 0 ? 2 : 1;
    ssize_t n;
    // Room already there is taken at once; the wait is only for room to come.
    int flags = MSG_DONTWAIT;
    for (;;) {
      n = ::sendmsg(FSocket, &message, flags | MSG_NOSIGNAL);
      if (n >= 0 || errno == EINTR) {
        if (n >= 0) break;
        continue;
      }
      // After one wait for room, a second refusal of the now blocking send ends it with -1.
      if (flags == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
      if (!WaitSocket(FSocket, POLLOUT, kWriteTime)) return -1;
      flags = 0;
    }
    const size_t held = FHeldEnd - FHeldStart;
    // With 300 bytes held and 1000 in APtr, a send of 800 clears the held bytes and answers 500; a
    // send of 200 leaves 100 held and tries again.
    if (static_cast<size_t>(n) >= held) {
      FHeldStart = FHeldEnd = 0;
      return n - static_cast<ssize_t>(held);
    }
    FHeldStart += static_cast<size_t>(n);
  }
  return 0;
}

ssize_t TRequestStream::Receive(int AFlags) {
  ssize_t n;
  do {
    n = ::recv(FSocket, FBuffer, sizeof(FBuffer), AFlags);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t TRequestStream::Send(const char* APtr, size_t ASize, int AFlags) {
  ssize_t n;
  do {
    n = ::send(FSocket, APtr, ASize, AFlags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void TRequestStream::get_remote_ip_and_port(std::string& AIp, int& APort) const {
  Address(FSocket, ::getpeername, AIp, APort);
}

void TRequestStream::get_local_ip_and_port(std::string& AIp, int& APort) const {
  Address(FSocket, ::getsockname, AIp, APort);
}

std::chrono::milliseconds TRequestStream::ReadWait() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(FReadDeadline - std::chrono::steady_clock::now());
  // At 28 s into the request 2 s remain, so a wait lasts 2 s; past the deadline the wait is 0 and
  // only sees bytes already there.
  return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kReadTime));
}

// The head ends with the first empty line (CR LF CR LF).
void TRequestStream::KeepHeadByte(char AByte) {
  FHead.push_back(AByte);
  const size_t size = FHead.size();
  if (size >= 4 && FHead.compare(size - 4, 4, "\r\n\r\n") == 0) FHeadDone = true;
}

}  // namespace kelto
