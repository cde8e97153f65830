// A raw HTTP/1.1 exchange over loopback for the server tests: sends exactly the
// bytes given and reads until the server closes, so status line, headers and
// body can be checked byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include "Platform/Text.h"

namespace kelto {

// Raw always holds the bytes read, but Status stays 0 and Headers and Body stay empty when the
// answer has no blank line ending its head.
struct THttpAnswer {
  std::string Raw;
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names upper-cased
  std::string Body;

  // The name is upper-cased like the stored keys, so lookup ignores case; an absent header and an
  // empty value both give an empty string.
  std::string Header(const std::string& AName) const {
    const auto at = Headers.find(UpperCase(AName));
    return at == Headers.end() ? std::string() : at->second;
  }
};

inline int ConnectLoopback(uint16_t APort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The 10-second receive timeout keeps ReadToEnd from waiting forever on a server that never
  // closes.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(APort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int AFd, const std::string& AData) {
  size_t sent = 0;
  while (sent < AData.size()) {
    // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE; the
    // loop covers partial sends.
    const ssize_t n = send(AFd, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

inline std::string ReadToEnd(int AFd) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(AFd, buf, sizeof(buf), 0);
    // Zero means the server closed; an error or the timeout also ends the read, so a failure shows
    // up as a shorter answer.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

inline THttpAnswer ParseAnswer(const std::string& ARaw) {
  THttpAnswer answer;
  answer.Raw = ARaw;
  const size_t headEnd = ARaw.find("\r\n\r\n");
  if (headEnd == std::string::npos || ARaw.size() < 12) return answer;
  // The status is the three characters after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives 404;
  // stoi throws if they are not digits.
  answer.Status = std::stoi(ARaw.substr(9, 3));
  const auto lines = Split(std::string_view(ARaw).substr(0, headEnd), "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // A repeated header name keeps only its last value.
    answer.Headers[UpperCase(line.substr(0, colon))] = value;
  }
  // The body is everything after the blank line; Content-Length is not applied.
  answer.Body = ARaw.substr(headEnd + 4);
  return answer;
}

// One request as raw bytes; the answer read until the server closes.
inline THttpAnswer RawExchange(uint16_t APort, const std::string& ARequest) {
  const int fd = ConnectLoopback(APort);
  if (fd < 0) return THttpAnswer();
  // A failed send is not reported; whatever the server answers is still read.
  SendAll(fd, ARequest);
  const std::string raw = ReadToEnd(fd);
  close(fd);
  return ParseAnswer(raw);
}

// A request with the usual headers; the body gets its Content-Length.
inline THttpAnswer Exchange(uint16_t APort, const std::string& AMethod, const std::string& ATarget,
                            const std::string& ABody = std::string(),
                            const std::string& AContentType = "application/json") {
  std::string request = AMethod + " " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // POST always gets both headers, so an empty POST body sends "Content-Length: 0".
  if (!ABody.empty() || AMethod == "POST")
    request += "Content-Type: " + AContentType + "\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\n";
  request += "\r\n" + ABody;
  return RawExchange(APort, request);
}

}  // namespace kelto
