#include "Web/Listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "Platform/Exceptions.h"
#include "Platform/Text.h"
#include "Web/FailureMap.h"
#include "Web/serverTypes.h"

namespace kelto {

namespace {

constexpr size_t kMaxBodySize = 1 << 20;

void AnswerOtherMethod(httplib::Response& ARes) {
  ARes.status = 200;
  ARes.set_content("<html><body>200 OK</body></html>", "text/html");
}

}  // namespace

THttpListener::THttpListener(std::shared_ptr<const TDispatcher> ADispatcher, size_t AMaxConnections)
    : FDispatcher(std::move(ADispatcher)), FServer(AMaxConnections) {
  FServer.set_address_family(AF_INET);
  FServer.set_keep_alive_max_count(1);
  // SO_REUSEADDR only: cpp-httplib's default SO_REUSEPORT would let a second
  // node share the port silently.
  FServer.set_socket_options([](socket_t ASocket) {
    int yes = 1;
    setsockopt(ASocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  FServer.set_payload_max_length(kMaxBodySize);
  const TDispatcher* dispatcher = FDispatcher.get();
  const auto dispatchBody = [dispatcher](const httplib::Request& AReq, httplib::Response& ARes,
                                         const std::string& ABody) {
    // Stop closed the connection while its request was read: nobody waits for an answer.
    if (!THttplibServer::BeginDispatch()) {
      ARes.status = 503;
      return;
    }
    try {
      dispatcher->CommandGet(AReq, ARes, ABody);
    } catch (...) {
      // A failure that left the dispatcher (the log, or the error answer
      // itself): close the exchange with a bare 500.
      ARes.status = 500;
      ARes.body.clear();
    }
  };
  const auto dispatch = [dispatchBody](const httplib::Request& AReq, httplib::Response& ARes) {
    dispatchBody(AReq, ARes, AReq.body);
  };
  // Runs before "100 Continue" would be sent: a badly framed request is
  // refused without inviting its body.
  FServer.set_expect_100_continue_handler([](const httplib::Request&, httplib::Response& ARes) {
    const int refusal = THttplibServer::CheckFraming(kMaxBodySize);
    if (refusal == 0) return 100;
    ARes.status = refusal;
    return refusal;
  });
  // Runs before any body is read.
  FServer.set_pre_routing_handler([dispatch](const httplib::Request& AReq, httplib::Response& ARes) {
    if (const int refusal = THttplibServer::CheckFraming(kMaxBodySize)) {
      ARes.status = refusal;
      return httplib::Server::HandlerResponse::Handled;
    }
    // A chunked body would slip past the size cap.
    if (AReq.has_header("Transfer-Encoding")) {
      ARes.status = 411;
      return httplib::Server::HandlerResponse::Handled;
    }
    // cpp-httplib would inflate a compressed body past the size cap.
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
        // Without Content-Length the request has no body, but cpp-httplib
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
  // Whatever refuses a request before the dispatcher (the checks above, or
  // cpp-httplib's own reading of the request) answers with the JSON error
  // body the dispatcher's failures carry. A HEAD answer keeps no body.
  FServer.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& AReq, httplib::Response& ARes) {
        if (!ARes.body.empty() || AReq.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        const TFailureAnswer refusal = MapRefusal(ARes.status);
        ARes.set_content(GetJSONErrorAsString(refusal.Code, refusal.Message), kAnswerContentType);
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Every path, line breaks included: the dispatcher does its own routing.
  const std::string anyPath = "[\\s\\S]*";
  FServer.Get(anyPath, dispatch);
  // POST bodies are read here rather than by cpp-httplib, which would refuse
  // a form body over 8 KiB and keep a multipart body to itself: the
  // dispatcher decides what a handler sees of them.
  FServer.Post(anyPath, [dispatchBody](const httplib::Request& AReq, httplib::Response& ARes,
                                       const httplib::ContentReader& AReader) {
    std::string body;
    const auto append = [&body](const char* AData, size_t ASize) {
      body.append(AData, ASize);
      return true;
    };
    bool whole;
    if (AReq.is_multipart_form_data()) {
      // cpp-httplib hands a multipart body over in parts only; like a form
      // body it reaches the handler empty.
      whole = AReader([](const httplib::MultipartFormData&) { return true; },
                      [](const char*, size_t) { return true; });
    } else {
      // The framing check has bounded the length: one allocation of the
      // body's size rather than doubling up to twice that.
      body.reserve(static_cast<size_t>(AReq.get_header_value<uint64_t>("Content-Length")));
      whole = AReader(append);
    }
    if (!whole) return;  // cpp-httplib answers a body it could not read
    dispatchBody(AReq, ARes, body);
  });
  const auto other = [](const httplib::Request&, httplib::Response& ARes) { AnswerOtherMethod(ARes); };
  FServer.Put(anyPath, other);
  FServer.Delete(anyPath, other);
  FServer.Patch(anyPath, other);
  FServer.Options(anyPath, other);
}

THttpListener::~THttpListener() {
  StopListening();
  Join();
}

uint16_t THttpListener::Start(uint16_t APort) {
  errno = 0;
  int port = APort;
  bool bound;
  if (APort == 0) {
    port = FServer.bind_to_any_port("0.0.0.0");
    bound = port > 0;
  } else {
    bound = FServer.bind_to_port("0.0.0.0", APort);
  }
  if (!bound) {
    const int error = errno;
    throw ESocketError("Could not bind socket to port " + std::to_string(APort) + ": " +
                       (error != 0 ? std::strerror(error) : "unknown error"));
  }
  FServer.PrepareListening();
  FThread = std::thread([this] {
    try {
      FServer.listen_after_bind();
      // Should the accept loop have ended by itself, the connection threads
      // must not go on accepting on their own descriptor.
      FServer.StopAccepting();
    } catch (...) {
    }
    FEnded.store(true);
  });
  // A stop before cpp-httplib counts as running would be lost, and the
  // accepting thread would never end.
  while (!FServer.is_running() && !FEnded.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return static_cast<uint16_t>(port);
}

void THttpListener::StopListening() {
  FServer.StopAccepting();
  FServer.CloseWaitingConnections();
}

void THttpListener::Join() {
  if (FThread.joinable()) FThread.join();
}

}  // namespace kelto
