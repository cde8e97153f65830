#include "Web/serverHTTP.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "Core/AppExceptions.h"
#include "Core/AppLogs.h"
#include "Platform/Exceptions.h"
#include "Platform/Text.h"
#include "Web/endpoints/endpointsNode.h"
#include "Web/endpoints/endpointsToken.h"
#include "Web/serverTypes.h"

namespace kelto {

namespace {

constexpr size_t kMaxBodySize = 1 << 20;
// The request line and headers together; the component itself would buffer
// any amount before looking at their size.
constexpr size_t kMaxHeadSize = 64 << 10;
// A connection has this long to send its whole request: a client trickling
// bytes must not hold its thread for ever.
constexpr auto kRequestReadTime = std::chrono::seconds(30);
// The component's own waits: for the first byte, and for each further read or write.
constexpr auto kFirstByteTime = std::chrono::seconds(5);
constexpr auto kReadTime = std::chrono::seconds(5);
constexpr auto kWriteTime = std::chrono::seconds(5);
constexpr uint32_t kHandlerWaitMs = 12000;
const char kContentType[] = "text/html; charset=utf-8";

// ---------------------------------------------------------------------------
// Failure map

template <typename E>
bool IsA(const std::exception* AError) {
  return dynamic_cast<const E*>(AError) != nullptr;
}

enum class TMessageRule { Fixed, Own, FixedThenOwn };

struct TFailureRow {
  bool (*Matches)(const std::exception*);
  int32_t Status;
  TApiErrorCode Code;
  TMessageRule Rule;
  const char* Text;
};

const TFailureRow kFailureMap[] = {
    {IsA<ENotFoundError>, 404, aeUnknownRequest, TMessageRule::Fixed, "unknown request"},
    {IsA<EDownloadingNotFinished>, 503, aeLoadingOfBlocksIsNotFinished, TMessageRule::Fixed,
     "please wait until the blocks are loaded"},
    {IsA<ENotSupportedError>, 400, aeNotSupported, TMessageRule::Fixed, "method not supported"},
    {IsA<EJSONParseException>, 400, aeValidationFailed, TMessageRule::Fixed, "request body parsing error"},
    {IsA<EValidError>, 400, aeValidationFailed, TMessageRule::Own, ""},
    {IsA<EAuthError>, 400, aeAuthorizationFailed, TMessageRule::Fixed, "incorrect login or password"},
    {IsA<EKeyExpiredError>, 400, aeKeyExpired, TMessageRule::Fixed, "key expired"},
    {IsA<EAccAlreadyExistsError>, 400, aeAccountAlreadyExists, TMessageRule::Fixed, "account already exists"},
    {IsA<EAddressNotExistsError>, 400, aeAddressNotExists, TMessageRule::Fixed, "the address does not exists"},
    {IsA<EInsufficientFundsError>, 400, aeInsufficientFunds, TMessageRule::Fixed, "insufficient funds"},
    {IsA<ETokenAlreadyExists>, 400, aeTokenAlreadyExists, TMessageRule::Fixed, "account already exists"},
    {IsA<ESameAddressesError>, 400, aeSameAddresses, TMessageRule::Own, ""},
    {IsA<EValidatorDidNotAnswerError>, 500, aeValidatorDidNotAnswer, TMessageRule::Fixed,
     "validator did not answer, try later"},
    {IsA<ESmartNotExistsError>, 400, aeSmartcontractNotExists, TMessageRule::Fixed,
     "smart contract does not exists"},
    {IsA<ENoInfoForThisSmartError>, 400, aeNoInfoForThisSmartcontract, TMessageRule::Fixed,
     "this smartcontract does not have the requested information"},
    {IsA<ENoInfoForThisAccountError>, 500, aeNoInfoForThisAccount, TMessageRule::Fixed,
     "this account does not have the requested information"},
    {IsA<ESocketError>, 500, aeServerDidNotRespond, TMessageRule::Fixed, "server did not respond, try later"},
    {IsA<EInvalidSignError>, 400, aeInvalidSign, TMessageRule::Fixed, "signature not verified"},
    {IsA<ERequestInProgressError>, 400, aeTransactionInProgress, TMessageRule::Fixed,
     "the previous transaction has not yet been processed"},
    {IsA<EUnknownError>, 500, aeUnknownError, TMessageRule::FixedThenOwn, "unknown error with code "},
    // Any other failure, whatever its origin (ours, the standard library's).
    {IsA<std::exception>, 500, aeUnknownError, TMessageRule::FixedThenOwn, "unknown error with message:"},
};

TFailureAnswer MapKnownFailure(const std::exception* AError) {
  for (const auto& row : kFailureMap) {
    if (!row.Matches(AError)) continue;
    std::string message;
    switch (row.Rule) {
      case TMessageRule::Fixed: message = row.Text; break;
      case TMessageRule::Own: message = AError->what(); break;
      case TMessageRule::FixedThenOwn: message = std::string(row.Text) + AError->what(); break;
    }
    return TFailureAnswer{row.Status, row.Code, std::move(message)};
  }
  return TFailureAnswer{500, aeUnknownError, "unknown error with message:"};
}

// ---------------------------------------------------------------------------
// Request helpers

// The route key: the raw target before "?", never URL-decoded, lower-cased,
// trimmed of blanks and control characters.
std::string RouteKey(const std::string& ATarget) {
  return std::string(Trim(LowerCase(ATarget.substr(0, ATarget.find('?')))));
}

bool IsFormBody(const httplib::Request& AReq) {
  const std::string type = AReq.get_header_value("Content-Type");
  return SameText(Trim(type.substr(0, type.find(';'))), "application/x-www-form-urlencoded");
}

bool IsSecretName(std::string_view AName) { return AName == "private_key" || AName == "seed_phrase"; }

std::string PercentDecode(std::string_view AText) {
  std::string out;
  for (size_t i = 0; i < AText.size(); ++i) {
    const auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (AText[i] == '%' && i + 2 < AText.size() && hex(AText[i + 1]) >= 0 && hex(AText[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(AText[i + 1]) * 16 + hex(AText[i + 2])));
      i += 2;
    } else {
      out.push_back(AText[i] == '+' ? ' ' : AText[i]);
    }
  }
  return out;
}

// The request line for the log, with the values of secret query parameters
// replaced by "***".
std::string MaskRequestLine(const std::string& AMethod, const std::string& ATarget, const std::string& AVersion) {
  std::string target = ATarget;
  const size_t query = target.find('?');
  if (query != std::string::npos) {
    std::string masked = target.substr(0, query + 1);
    const auto parts = Split(std::string_view(target).substr(query + 1), "&");
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) masked.push_back('&');
      const size_t eq = parts[i].find('=');
      if (eq != std::string::npos && IsSecretName(LowerCase(PercentDecode(parts[i].substr(0, eq)))))
        masked += parts[i].substr(0, eq + 1) + "***";
      else
        masked += parts[i];
    }
    target = masked;
  }
  return AMethod + " " + target + " " + AVersion;
}

// The answer for the log, with the text values of secret members replaced by
// "***". The answers are compact JSON of our own writer, where a member name
// follows "{" or "," and an unescaped quotation mark only ever delimits a text.
std::string MaskAnswer(std::string AJson) {
  for (const char* name : {"\"private_key\":\"", "\"seed_phrase\":\""}) {
    const size_t nameLength = std::strlen(name);
    size_t at = 0;
    while ((at = AJson.find(name, at)) != std::string::npos) {
      const size_t valueStart = at + nameLength;
      if (at == 0 || (AJson[at - 1] != '{' && AJson[at - 1] != ',')) {
        at = valueStart;
        continue;
      }
      size_t valueEnd = valueStart;
      while (valueEnd < AJson.size() && AJson[valueEnd] != '"') valueEnd += AJson[valueEnd] == '\\' ? 2 : 1;
      if (valueEnd >= AJson.size()) break;
      AJson.replace(valueStart, valueEnd - valueStart, "***");
      at = valueStart + 3;
    }
  }
  return AJson;
}

void AnswerOtherMethod(httplib::Response& ARes) {
  ARes.status = 200;
  ARes.set_content("<html><body>200 OK</body></html>", "text/html");
}

// ---------------------------------------------------------------------------
// One thread per connection

// The connection threads of one listener. Each accepted connection is served
// whole by one thread that serves nothing else meanwhile: a thread left idle
// by an earlier connection when there is one, else a new thread, so no
// connection ever waits behind another (a token transfer may hold its thread
// for minutes). Idle threads end after kIdleThreadMs.
struct TConnectionThreads {
  std::mutex Lock;
  std::condition_variable WorkReady;  // idle threads wait here
  std::condition_variable AllDone;    // shutdown waits here
  std::deque<std::function<void()>> Pending;  // guarded by Lock
  size_t Running = 0;  // connections accepted and not yet ended; guarded by Lock
  size_t Threads = 0;  // threads alive; guarded by Lock
  size_t Waiting = 0;  // threads waiting for a connection; guarded by Lock
  bool Closing = false;  // guarded by Lock
};

constexpr auto kIdleThreadMs = std::chrono::milliseconds(5000);

// The connection threads this thread belongs to, if any.
thread_local const TConnectionThreads* tlsServedBy = nullptr;

class TThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit TThreadPerConnection(std::shared_ptr<TConnectionThreads> AThreads) : FThreads(std::move(AThreads)) {}

  void enqueue(std::function<void()> AFn) override {
    {
      std::lock_guard<std::mutex> guard(FThreads->Lock);
      FThreads->Pending.push_back(std::move(AFn));
      ++FThreads->Running;
      // Every pending connection needs a waiting thread of its own.
      if (FThreads->Pending.size() <= FThreads->Waiting) {
        FThreads->WorkReady.notify_one();
        return;
      }
      ++FThreads->Threads;
    }
    try {
      std::thread([threads = FThreads] { Work(threads); }).detach();
    } catch (...) {
      // Without a thread to be had a connection is served here, delaying the
      // next accept, rather than left unanswered.
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> guard(FThreads->Lock);
        --FThreads->Threads;
        if (FThreads->Pending.empty()) return;
        task = std::move(FThreads->Pending.front());
        FThreads->Pending.pop_front();
      }
      Serve(task, *FThreads);
    }
  }

  // Waits for every connection to end and every thread to leave.
  void shutdown() override {
    std::unique_lock<std::mutex> guard(FThreads->Lock);
    FThreads->Closing = true;
    FThreads->WorkReady.notify_all();
    FThreads->AllDone.wait(guard, [this] { return FThreads->Running == 0 && FThreads->Threads == 0; });
  }

 private:
  static void Work(std::shared_ptr<TConnectionThreads> AThreads) {
    tlsServedBy = AThreads.get();
    TConnectionThreads& threads = *AThreads;
    std::unique_lock<std::mutex> guard(threads.Lock);
    for (;;) {
      ++threads.Waiting;
      const bool hasWork = threads.WorkReady.wait_for(guard, kIdleThreadMs,
                                                      [&] { return !threads.Pending.empty() || threads.Closing; });
      --threads.Waiting;
      if (!hasWork || threads.Pending.empty()) break;  // idle too long, or closing
      std::function<void()> task = std::move(threads.Pending.front());
      threads.Pending.pop_front();
      guard.unlock();
      Serve(task, threads);
      guard.lock();
    }
    --threads.Threads;
    threads.AllDone.notify_all();
  }

  static void Serve(const std::function<void()>& ATask, TConnectionThreads& AThreads) {
    try {
      ATask();
    } catch (...) {
      // A thread must not end by an exception; the component has closed the socket.
    }
    std::lock_guard<std::mutex> guard(AThreads.Lock);
    --AThreads.Running;
    AThreads.AllDone.notify_all();
  }

  std::shared_ptr<TConnectionThreads> FThreads;
};

// ---------------------------------------------------------------------------
// The component's connections

class TOpenConnections;

// One accepted connection while the component serves it.
struct TConnection {
  int Socket;
  TOpenConnections* Owner;
  bool Dispatched = false;  // its request reached the dispatcher; guarded by Owner's lock
  bool Closed = false;      // shut down by Stop; guarded by Owner's lock
};

// The connection this thread is serving, if any.
thread_local TConnection* tlsConnection = nullptr;

// The open connections of one listener, so that Stop can close every one that
// is still waiting for or reading its request. A connection whose request is
// being handled is left to finish: a token transfer may wait on the node
// client, which stops after this server.
class TOpenConnections {
 public:
  void Add(TConnection* AConnection) {
    std::lock_guard<std::mutex> guard(FLock);
    FOpen.insert(AConnection);
  }

  // Before the socket is closed, so that Stop never touches a reused descriptor.
  void Remove(TConnection* AConnection) {
    std::lock_guard<std::mutex> guard(FLock);
    FOpen.erase(AConnection);
  }

  // False when Stop has closed the connection already: its request is dropped.
  bool BeginDispatch(TConnection* AConnection) {
    std::lock_guard<std::mutex> guard(FLock);
    if (AConnection->Closed) return false;
    AConnection->Dispatched = true;
    return true;
  }

  void CloseIdle() {
    std::lock_guard<std::mutex> guard(FLock);
    for (TConnection* connection : FOpen) {
      if (connection->Dispatched || connection->Closed) continue;
      connection->Closed = true;
      ::shutdown(connection->Socket, SHUT_RDWR);  // wakes its thread, which closes it
    }
  }

 private:
  std::mutex FLock;
  std::set<TConnection*> FOpen;  // guarded by FLock
};

// Waits until ASocket has AEvents (or an error, or the peer's end); false after ATime.
bool WaitSocket(int ASocket, short AEvents, std::chrono::milliseconds ATime) {
  pollfd entry{ASocket, AEvents, 0};
  const auto until = std::chrono::steady_clock::now() + ATime;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int rc = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc >= 0 || errno != EINTR) return rc > 0;
  }
}

// The socket of one connection as the component reads and writes it, with
// the bounds the component lacks: the request line and headers may not exceed
// kMaxHeadSize (it would buffer a header line of any length), and the whole
// request must arrive within kRequestReadTime.
class TConnectionStream : public httplib::Stream {
 public:
  explicit TConnectionStream(int ASocket)
      : FSocket(ASocket), FReadDeadline(std::chrono::steady_clock::now() + kRequestReadTime) {}

  bool is_readable() const override { return FStart < FEnd || WaitSocket(FSocket, POLLIN, ReadWait()); }
  bool is_writable() const override { return WaitSocket(FSocket, POLLOUT, kWriteTime); }

  ssize_t read(char* APtr, size_t ASize) override {
    if (FStart == FEnd) {
      if (!FHeadDone && FHeadSize >= kMaxHeadSize) return -1;
      if (!WaitSocket(FSocket, POLLIN, ReadWait())) return -1;
      ssize_t n;
      do {
        n = ::recv(FSocket, FBuffer, sizeof(FBuffer), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      FStart = 0;
      FEnd = static_cast<size_t>(n);
    }
    const size_t n = std::min(ASize, FEnd - FStart);
    std::memcpy(APtr, FBuffer + FStart, n);
    FStart += n;
    for (size_t i = 0; i < n && !FHeadDone; ++i) CountHeadByte(APtr[i]);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* APtr, size_t ASize) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(FSocket, APtr, ASize, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& AIp, int& APort) const override { Address(::getpeername, AIp, APort); }
  void get_local_ip_and_port(std::string& AIp, int& APort) const override { Address(::getsockname, AIp, APort); }
  socket_t socket() const override { return FSocket; }

  using httplib::Stream::write;

 private:
  std::chrono::milliseconds ReadWait() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(FReadDeadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kReadTime));
  }

  // The head ends with the first empty line (CR LF CR LF).
  void CountHeadByte(char AByte) {
    static const char kEnd[] = "\r\n\r\n";
    ++FHeadSize;
    if (AByte == kEnd[FEndMatched])
      ++FEndMatched;
    else
      FEndMatched = AByte == '\r' ? 1 : 0;
    if (FEndMatched == 4) FHeadDone = true;
  }

  void Address(int (*AGet)(int, sockaddr*, socklen_t*), std::string& AIp, int& APort) const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    AIp.clear();
    APort = 0;
    if (AGet(FSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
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

  int FSocket;
  std::chrono::steady_clock::time_point FReadDeadline;
  char FBuffer[4096];
  size_t FStart = 0, FEnd = 0;
  size_t FHeadSize = 0;
  size_t FEndMatched = 0;
  bool FHeadDone = false;
};

// The component, serving each connection through TConnectionStream and
// keeping it in its open connections while it does.
class TComponent : public httplib::Server {
 public:
  TOpenConnections Connections;

 private:
  bool process_and_close_socket(socket_t ASocket) override {
    TConnection connection{ASocket, &Connections};
    Connections.Add(&connection);
    bool served = false;
    // As the component does: a connection that arrives as the server stops,
    // or sends nothing in time, is closed unserved.
    if (svr_sock_ != INVALID_SOCKET && WaitSocket(ASocket, POLLIN, kFirstByteTime)) {
      TConnectionStream stream(ASocket);
      bool closed = false;
      tlsConnection = &connection;
      try {
        served = process_request(stream, true, closed, nullptr);
      } catch (...) {
        // The connection ends; the thread and the server go on.
      }
      tlsConnection = nullptr;
    }
    Connections.Remove(&connection);
    ::shutdown(ASocket, SHUT_RDWR);
    ::close(ASocket);
    return served;
  }
};

}  // namespace

TFailureAnswer MapFailure(std::exception_ptr AError) {
  try {
    std::rethrow_exception(AError);
  } catch (const std::exception& e) {
    return MapKnownFailure(&e);
  } catch (...) {
    return MapKnownFailure(nullptr);
  }
}

// ---------------------------------------------------------------------------
// Route table and dispatcher

struct THTTPServer::TRoutes {
  // Declared so that destruction frees the token endpoints, the node endpoints,
  // then the table.
  std::unordered_map<std::string, TEndpointFunc> FCommands;
  TNodeEndpoints FNodeEndpoints;
  TTokenEndpoints FTokenEndpoints;

  TRoutes() {
    using namespace std::placeholders;
    FCommands.emplace("/version", std::bind(&TNodeEndpoints::Version, &FNodeEndpoints, _1, _2, _3, _4, _5, _6));
    FCommands.emplace("/keys/new", std::bind(&TNodeEndpoints::DoNewKeys, &FNodeEndpoints, _1, _2, _3, _4, _5, _6));
    FCommands.emplace("/keys/recover",
                      std::bind(&TNodeEndpoints::DoRecoverKeys, &FNodeEndpoints, _1, _2, _3, _4, _5, _6));
    FCommands.emplace("/tokens/transfer",
                      std::bind(&TTokenEndpoints::DoTokenTransfer, &FTokenEndpoints, _1, _2, _3, _4, _5, _6));
  }
  TRoutes(const TRoutes&) = delete;
  TRoutes& operator=(const TRoutes&) = delete;

  // Serves one GET, HEAD or POST request on its connection's thread.
  // ABody: the request body when the caller read it itself, else nullptr.
  void CommandGet(const httplib::Request& AReq, httplib::Response& ARes, const std::string* ABody = nullptr) const {
    // Stop closed the connection while its request was read: nobody waits for an answer.
    if (tlsConnection && !tlsConnection->Owner->BeginDispatch(tlsConnection)) {
      ARes.status = 503;
      return;
    }
    const std::string routeKey = RouteKey(AReq.target);
    const std::string threadId = std::to_string(static_cast<uint64_t>(::gettid()));
    DoLog("<R" + threadId + "> " + MaskRequestLine(AReq.method, AReq.target, AReq.version), ltIncom);

    TEndpointResponse answer;
    std::exception_ptr unmapped;
    try {
      const auto route = FCommands.find(routeKey);
      if (route == FCommands.end()) throw ENotFoundError();
      const std::string body = IsFormBody(AReq) ? std::string() : ABody ? *ABody : AReq.body;
      TParamLines params;
      params.reserve(AReq.params.size());
      for (const auto& [name, value] : AReq.params) params.push_back(name + "=" + value);
      TEvent reqDone;
      route->second("R" + threadId, reqDone, CommandTypeOf(AReq.method), params, body, answer);
      if (!reqDone.WaitFor(kHandlerWaitMs)) throw ESocketError("");
    } catch (...) {
      try {
        const TFailureAnswer failure = MapFailure(std::current_exception());
        answer.Code = failure.Status;
        answer.Response = GetJSONErrorAsString(failure.Code, failure.Message);
      } catch (...) {
        unmapped = std::current_exception();
      }
    }

    ARes.status = answer.Code;
    ARes.set_content(answer.Response, kContentType);
    DoLog("<" + answer.ReqID + "> [" + std::to_string(answer.Code) + "] " + MaskAnswer(answer.Response), ltOutgo);
    // HEAD answers the status and headers only, after the full body was logged.
    if (AReq.method == "HEAD") ARes.set_content(std::string(), kContentType);
    if (unmapped) std::rethrow_exception(unmapped);
  }
};

// ---------------------------------------------------------------------------
// Listener: the component, its listening thread and its connection threads

class THTTPServer::TListener {
 public:
  explicit TListener(std::shared_ptr<const TRoutes> ARoutes)
      : FRoutes(std::move(ARoutes)), FConnections(std::make_shared<TConnectionThreads>()) {
    auto connections = FConnections;
    FComponent.new_task_queue = [connections] { return new TThreadPerConnection(connections); };
    FComponent.set_address_family(AF_INET);
    FComponent.set_keep_alive_max_count(1);
    // SO_REUSEADDR only: the component's default SO_REUSEPORT would let a
    // second node share the port silently.
    FComponent.set_socket_options([](socket_t ASocket) {
      int yes = 1;
      setsockopt(ASocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    FComponent.set_payload_max_length(kMaxBodySize);
    const TRoutes* routes = FRoutes.get();
    const auto dispatchBody = [routes](const httplib::Request& AReq, httplib::Response& ARes,
                                       const std::string* ABody) {
      try {
        routes->CommandGet(AReq, ARes, ABody);
      } catch (...) {
        // A failure that left the dispatcher (the log, or the error answer
        // itself): close the exchange with a bare 500.
        ARes.status = 500;
        ARes.body.clear();
      }
    };
    const auto dispatch = [dispatchBody](const httplib::Request& AReq, httplib::Response& ARes) {
      dispatchBody(AReq, ARes, nullptr);
    };
    // Runs before any body is read.
    FComponent.set_pre_routing_handler([dispatch](const httplib::Request& AReq, httplib::Response& ARes) {
      // A chunked body would slip past the size cap.
      if (AReq.has_header("Transfer-Encoding")) {
        ARes.status = 411;
        return httplib::Server::HandlerResponse::Handled;
      }
      // The component would inflate a compressed body past the size cap.
      if (AReq.has_header("Content-Encoding") && !SameText(Trim(AReq.get_header_value("Content-Encoding")), "identity")) {
        ARes.status = 415;
        return httplib::Server::HandlerResponse::Handled;
      }
      const THTTPCommandType method = CommandTypeOf(AReq.method);
      switch (method) {
        case hcGET:
        case hcHEAD:
        case hcDELETE:
        case hcOPTION:
          return httplib::Server::HandlerResponse::Unhandled;
        case hcPOST:
        case hcPUT:
        case hcPATCH:
          // Without Content-Length the request has no body, but the component
          // would wait for one until its read time-out: answer it now.
          if (AReq.has_header("Content-Length")) return httplib::Server::HandlerResponse::Unhandled;
          if (method == hcPOST)
            dispatch(AReq, ARes);
          else
            AnswerOtherMethod(ARes);
          return httplib::Server::HandlerResponse::Handled;
        default:
          AnswerOtherMethod(ARes);
          return httplib::Server::HandlerResponse::Handled;
      }
    });
    // Every path, line breaks included: the dispatcher does its own routing.
    const std::string anyPath = "[\\s\\S]*";
    FComponent.Get(anyPath, dispatch);
    // POST bodies are read here rather than by the component, which would
    // refuse a form body over 8 KiB and keep a multipart body to itself: the
    // dispatcher decides what a handler sees of them.
    FComponent.Post(anyPath, [dispatchBody](const httplib::Request& AReq, httplib::Response& ARes,
                                            const httplib::ContentReader& AReader) {
      std::string body;
      const auto append = [&body](const char* AData, size_t ASize) {
        body.append(AData, ASize);
        return true;
      };
      bool whole;
      if (AReq.is_multipart_form_data()) {
        // The component hands a multipart body over in parts only; like a form
        // body it reaches the handler empty.
        whole = AReader([](const httplib::MultipartFormData&) { return true; },
                        [](const char*, size_t) { return true; });
      } else {
        whole = AReader(append);
      }
      if (!whole) return;  // the component answers a body it could not read
      dispatchBody(AReq, ARes, &body);
    });
    const auto other = [](const httplib::Request&, httplib::Response& ARes) { AnswerOtherMethod(ARes); };
    FComponent.Put(anyPath, other);
    FComponent.Delete(anyPath, other);
    FComponent.Patch(anyPath, other);
    FComponent.Options(anyPath, other);
  }

  ~TListener() {
    StopListening();
    Join();
  }

  // Binds 0.0.0.0:APort and starts accepting; returns the bound port.
  uint16_t Start(uint16_t APort) {
    errno = 0;
    int port = APort;
    bool bound;
    if (APort == 0) {
      port = FComponent.bind_to_any_port("0.0.0.0");
      bound = port > 0;
    } else {
      bound = FComponent.bind_to_port("0.0.0.0", APort);
    }
    if (!bound) {
      const int error = errno;
      throw ESocketError("Could not bind socket to port " + std::to_string(APort) + ": " +
                         (error != 0 ? std::strerror(error) : "unknown error"));
    }
    FThread = std::thread([this] {
      try {
        FComponent.listen_after_bind();
      } catch (...) {
      }
      FEnded.store(true);
    });
    // Stop before the component counts as running would be lost, and the
    // listening thread would never end.
    while (!FComponent.is_running() && !FEnded.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return static_cast<uint16_t>(port);
  }

  // Closes the listener and every connection not yet handling its request.
  void StopListening() {
    FComponent.stop();
    FComponent.Connections.CloseIdle();
  }

  // Waits for the listening thread, which waits for every connection.
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

  bool IsOwnConnectionThread() const { return tlsServedBy == FConnections.get(); }

 private:
  std::shared_ptr<const TRoutes> FRoutes;  // kept alive for the dispatching lambdas
  std::shared_ptr<TConnectionThreads> FConnections;
  TComponent FComponent;
  std::thread FThread;
  std::atomic<bool> FEnded{false};
};

// ---------------------------------------------------------------------------
// THTTPServer

THTTPServer::THTTPServer() : FRoutes(std::make_shared<const TRoutes>()) {}

THTTPServer::~THTTPServer() {
  if (!FListener) return;
  FListener->StopListening();
  if (!FListener->IsOwnConnectionThread()) {
    FListener.reset();  // waits for the connections
    return;
  }
  // Released from one of our own connections (it held the last reference to
  // the core): that connection is still running inside the component, so the
  // component must outlive this object, and waiting here would wait for
  // ourselves. A thread of its own waits and frees it.
  TListener* listener = FListener.release();
  try {
    std::thread([listener] { delete listener; }).detach();
  } catch (...) {
    // No thread: the listener is left to the process's end.
  }
}

void THTTPServer::Start(uint16_t APort) {
  KELTO_ASSERT(!FListening);
  FListener.reset();  // a listener stopped earlier: wait for its connections
  auto listener = std::make_unique<TListener>(FRoutes);
  const uint16_t port = listener->Start(APort);
  FListener = std::move(listener);
  FListening = true;
  FPort = port;
  DoLog("HTTP server started", ltNone);
}

void THTTPServer::Stop() {
  if (FListening) {
    FListener->StopListening();
    FListening = false;
  }
  DoLog("HTTP server stoped", ltNone);
}

}  // namespace kelto
