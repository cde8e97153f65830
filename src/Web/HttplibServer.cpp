#include "Web/HttplibServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "Web/FailureMap.h"
#include "Web/RequestFraming.h"
#include "Web/RequestStream.h"
#include "Web/serverTypes.h"

namespace kelto {

namespace {

constexpr auto kFirstByteTime = std::chrono::seconds(5);
constexpr auto kAcceptPollInterval = std::chrono::seconds(1);
// After an answer sent before the body: how long and how much of the rest to
// take in before closing.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 4 << 20;

// The connection the calling thread serves.
struct TServed {
  TOpenConnections& Connections;
  TOpenConnections::TTicket Ticket;
  TRequestStream& Stream;
  bool Drain = false;
};

thread_local TServed* tlsServed = nullptr;

int SystemBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int backlog = 0;
  if (in >> backlog && backlog > 0) return backlog;
  return SOMAXCONN;
}

// Reads and drops what the client still sends, until it closes, within bounds.
void DrainInput(int ASocket) {
  ::shutdown(ASocket, SHUT_WR);  // the answer is complete: the client may close
  const auto until = std::chrono::steady_clock::now() + kDrainTime;
  char scratch[16384];
  size_t taken = 0;
  while (taken < kDrainBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitSocket(ASocket, POLLIN, left)) return;
    const ssize_t n = ::recv(ASocket, scratch, sizeof(scratch), 0);
    if (n <= 0) return;
    taken += static_cast<size_t>(n);
  }
}

void Refuse(int ASocket) {
  // With the JSON error body every failure of the API carries.
  static const std::string kAnswer = [] {
    const TFailureAnswer refusal = MapRefusal(503);
    const std::string body = GetJSONErrorAsString(refusal.Code, refusal.Message);
    return std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Type: ") + kAnswerContentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  (void)!::send(ASocket, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(ASocket);
}

}  // namespace

THttplibServer::THttplibServer(size_t AMaxConnections) {
  // The accept loop polls the listening socket before each accept; the
  // interval only bounds that wait (nothing is done when it ends).
  set_idle_interval(kAcceptPollInterval);
  new_task_queue = [this, AMaxConnections] {
    // Connections handed over but not yet added count as waiting: later
    // arrivals close them if they still wait.
    auto* threads = new TConnectionThreads(
        AMaxConnections,
        [this, AMaxConnections] {
          if (FConnections.CloseOldestWaiting()) return TConnectionThreads::TRoom::Closed;
          return FConnections.Dispatched() < AMaxConnections ? TConnectionThreads::TRoom::NotFull
                                                             : TConnectionThreads::TRoom::Full;
        },
        nullptr, [this] { return TakeWaiting(); });
    FThreadsId.store(threads->Id());
    return threads;
  };
}

THttplibServer::~THttplibServer() {
  MutexLock lock(FAcceptLock);
  if (FAcceptSocket >= 0) ::close(FAcceptSocket);
  FAcceptSocket = -1;
}

void THttplibServer::PrepareListening() {
  const socket_t listening = svr_sock_;
  if (listening == INVALID_SOCKET) return;
  ::listen(listening, SystemBacklog());
  const int flags = ::fcntl(listening, F_GETFL);
  if (flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0) return;
  const int own = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  MutexLock lock(FAcceptLock);
  if (FAcceptSocket >= 0) ::close(FAcceptSocket);
  FAcceptSocket = own;
}

void THttplibServer::StopAccepting() {
  MutexLock lock(FAcceptLock);
  stop();
  if (FAcceptSocket >= 0) ::close(FAcceptSocket);
  FAcceptSocket = -1;
}

std::function<void()> THttplibServer::TakeWaiting() {
  if (!FAcceptLock.try_lock()) return nullptr;
  const int listening = FAcceptSocket;
  const socket_t sock = listening >= 0 ? ::accept(listening, nullptr, nullptr) : INVALID_SOCKET;
  FAcceptLock.unlock();
  if (sock == INVALID_SOCKET) return nullptr;
  // As cpp-httplib sets up the connections it accepts.
  timeval readTime{static_cast<time_t>(read_timeout_sec_), static_cast<suseconds_t>(read_timeout_usec_)};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &readTime, sizeof(readTime));
  timeval writeTime{static_cast<time_t>(write_timeout_sec_), static_cast<suseconds_t>(write_timeout_usec_)};
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &writeTime, sizeof(writeTime));
  try {
    return [this, sock] { process_and_close_socket(sock); };
  } catch (...) {
    ::close(sock);
    return nullptr;
  }
}

bool THttplibServer::BeginDispatch() {
  return !tlsServed || tlsServed->Connections.BeginDispatch(tlsServed->Ticket);
}

int THttplibServer::CheckFraming(size_t AMaxBody) {
  if (!tlsServed) return 0;
  const int status = CheckRequestFraming(tlsServed->Stream.Head(), AMaxBody);
  if (status != 0) tlsServed->Drain = true;
  return status;
}

bool THttplibServer::process_and_close_socket(socket_t ASocket) {
  if (TConnectionThreads::IsRefusing()) {
    Refuse(ASocket);
    return false;
  }
  const TOpenConnections::TTicket ticket = FConnections.Add(ASocket);
  bool served = false;
  // As cpp-httplib does: a connection that arrives as the server stops, or
  // sends nothing in time, is closed unserved.
  if (svr_sock_ != INVALID_SOCKET && WaitSocket(ASocket, POLLIN, kFirstByteTime)) {
    TRequestStream stream(ASocket);
    TServed current{FConnections, ticket, stream};
    tlsServed = &current;
    bool closed = false;
    try {
      served = process_request(stream, true, closed, nullptr);
    } catch (...) {
      // The connection ends; the thread and the server go on.
    }
    tlsServed = nullptr;
    // What the stream still holds of the answer goes out before the socket closes.
    if (!stream.Flush()) served = false;
    if (current.Drain || stream.HasUnreadBytes()) DrainInput(ASocket);
  }
  FConnections.Remove(ticket);
  ::shutdown(ASocket, SHUT_RDWR);
  ::close(ASocket);
  return served;
}

}  // namespace kelto
