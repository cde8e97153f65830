// A port on 127.0.0.1 where every connect is refused for as long as this
// object lives: a socket bound to it that never listens. A port that was
// merely closed can be handed by the system to another test running beside,
// which would then answer there; this one cannot, while a socket of this
// process may still listen on it (BindShared, as this one is bound).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace kelto::testing {

// A TCP socket bound to 127.0.0.1:APort (0: the system's choice), sharing the
// port with other such sockets as long as at most one of them listens.
inline int BindShared(uint16_t APort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(APort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

class TRefusingPort {
 public:
  TRefusingPort() : FFd(BindShared(0)) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TRefusingPort() { ::close(FFd); }
  TRefusingPort(const TRefusingPort&) = delete;
  TRefusingPort& operator=(const TRefusingPort&) = delete;

  uint16_t Port() const { return FPort; }

 private:
  const int FFd;
  uint16_t FPort = 0;
};

}  // namespace kelto::testing
