/*
 * Implements the test archiver. Listen makes the socket, and the constructor reads back its port
 * and starts Serve on a thread. Serve accepts a single node, then reads one code byte per request:
 * it answers pings itself and hands each framed request to the handler. FStop, checked after every
 * 100 ms poll, lets the destructor end the thread before the listening socket is closed.
 */
#include "Console/LoopbackArchiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "Web/HttpTestClient.h"

namespace kelto::testing {

int TLoopbackArchiver::Listen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  // A fixed port may still be held by a connection of an earlier listener.
  const int on = 1;
  // Set before bind, so that bind does not fail while a closed connection still holds the same
  // fixed port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on " + std::to_string(port));
  }
  return fd;
}

std::string TLoopbackArchiver::Frame(char marker, const std::string& id, const std::string& body) {
  std::string frame(1, marker);
  frame += id;
  const uint32_t n = static_cast<uint32_t>(body.size());
  // The length goes out least significant byte first, the way Serve decodes it: a 300-byte body
  // gives the bytes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(n >> (8 * i)));
  return frame + body;
}

TLoopbackArchiver::TLoopbackArchiver(int listenFd, THandler handler)
    : FListen(listenFd), FHandler(std::move(handler)) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Reads back the bound port, which differs from the requested one when Listen was given 0. On
  // failure the socket is closed here, because the destructor does not run for a constructor that
  // throws.
  if (getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(FListen);
    throw std::runtime_error("listen failed");
  }
  FPort = ntohs(a.sin_port);
  // Started last, so FPort and FHandler are set before Serve can run.
  FThread = std::thread([this] { Serve(); });
}

TLoopbackArchiver::~TLoopbackArchiver() {
  // Serve and ReadExact check this after each 100 ms poll, so the join returns soon unless the
  // handler is still busy.
  FStop = true;
  FThread.join();
  close(FListen);
}

bool TLoopbackArchiver::ReadExact(int fd, char* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (FStop) return false;
    // On a timeout or an interrupted poll, try again; only recv returning 0 or less ends the read
    // early.
    if (r <= 0) continue;
    const ssize_t got = recv(fd, buf + have, n - have, 0);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

void TLoopbackArchiver::Serve() {
  int fd = -1;
  while (!FStop && fd < 0) {
    pollfd p{FListen, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (fd < 0) return;
  SendAll(fd, std::string(1, '\x26'));  // 38: the node's key is accepted
  for (;;) {
    char code;
    if (!ReadExact(fd, &code, 1)) break;
    if (code == 38) {
      SendAll(fd, std::string(1, '\x27'));
      continue;
    }
    // Any other code is followed by the 8-byte id and a 4-byte little-endian payload length.
    char head[12];
    if (!ReadExact(fd, head, 12)) break;
    const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(head[i])); };
    const uint32_t length = byte(8) | byte(9) << 8 | byte(10) << 16 | byte(11) << 24;
    TArchiverRequest request;
    request.Code = static_cast<uint8_t>(code);
    request.Id.assign(head, 8);
    request.Payload.assign(length, '\0');
    // A zero length skips the read and leaves the payload empty.
    if (length && !ReadExact(fd, request.Payload.data(), length)) break;
    SendAll(fd, FHandler(request));
  }
  close(fd);
}

std::string ArchiverSettings(const std::string& nodes, int httpPort) {
  // A negative httpPort writes enabled=False with port 0.
  return "[connections]\nlisten_to=127.0.0.1:0\nnodes=[" + nodes + "]\n\n[http]\nenabled=" +
         (httpPort >= 0 ? "True" : "False") + "\nport=" + std::to_string(httpPort >= 0 ? httpPort : 0) + "\n";
}

std::string ArchiverSettings(uint16_t archiverPort, int httpPort) {
  return ArchiverSettings("127.0.0.1:" + std::to_string(archiverPort), httpPort);
}

}  // namespace kelto::testing
