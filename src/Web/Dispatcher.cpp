/*
 * Builds the route table once, binding each path to a member function of this object's own
 * endpoint objects, so a handler in the table is only valid while the dispatcher lives. CommandGet
 * then finds a handler by route key, packs the query into lines, runs the handler, and waits on
 * the handler's event. It turns any failure into a JSON error answer and sets the response. A
 * failure that cannot be mapped is held until the response is set and then rethrown to the caller.
 */
#include "Web/Dispatcher.h"

#include <unistd.h>

#include <cstdint>
#include <functional>

#include "Core/AppExceptions.h"
#include "Core/AppLogs.h"
#include "Platform/Exceptions.h"
#include "Platform/Text.h"
#include "Web/FailureMap.h"
#include "Web/LogMasking.h"

namespace kelto {

namespace {

// Only for a handler that returns without setting its event (Dispatcher.h).
constexpr uint32_t kHandlerWaitMs = 12000;

// The route key: the raw target before "?", never URL-decoded, lower-cased,
// trimmed of blanks and control characters.
std::string RouteKey(const std::string& ATarget) {
  // Example: "/Keys/New ?id=1" is cut to "/Keys/New ", lower-cased to "/keys/new " and trimmed to
  // "/keys/new"; "%2Fversion" stays encoded and matches no route.
  return std::string(Trim(LowerCase(ATarget.substr(0, ATarget.find('?')))));
}

// Only the media type before any parameters is compared, so "application/x-www-form-urlencoded;
// charset=utf-8" still counts as a form body.
bool IsFormBody(const httplib::Request& AReq) {
  const std::string type = AReq.get_header_value("Content-Type");
  return SameText(Trim(type.substr(0, type.find(';'))), "application/x-www-form-urlencoded");
}

}  // namespace

TDispatcher::TDispatcher() {
  using namespace std::placeholders;
  FCommands.emplace("/version", std::bind(&TNodeEndpoints::Version, &FNodeEndpoints, _1, _2, _3, _4, _5, _6));
  FCommands.emplace("/keys/new", std::bind(&TNodeEndpoints::DoNewKeys, &FNodeEndpoints, _1, _2, _3, _4, _5, _6));
  FCommands.emplace("/keys/recover",
                    std::bind(&TNodeEndpoints::DoRecoverKeys, &FNodeEndpoints, _1, _2, _3, _4, _5, _6));
  FCommands.emplace("/tokens/transfer",
                    std::bind(&TTokenEndpoints::DoTokenTransfer, &FTokenEndpoints, _1, _2, _3, _4, _5, _6));
}

void TDispatcher::CommandGet(const httplib::Request& AReq, httplib::Response& ARes, const std::string& ABody) const {
  static const std::string kNoBody;
  const std::string routeKey = RouteKey(AReq.target);
  // A connection's thread serves many connections in turn: ask the system once.
  static thread_local const std::string threadId = std::to_string(static_cast<uint64_t>(::gettid()));
  DoLog("<R" + threadId + "> " + MaskRequestLine(AReq.method, AReq.target, AReq.version), ltIncom);

  TEndpointResponse answer;
  std::exception_ptr unmapped;
  try {
    const auto route = FCommands.find(routeKey);
    // The failure map answers this with 404 and "unknown request".
    if (route == FCommands.end()) throw ENotFoundError();
    const std::string& body = IsFormBody(AReq) ? kNoBody : ABody;
    TParamLines params;
    params.reserve(AReq.params.size());
    // A query name given twice yields two lines, one for each value.
    for (const auto& [name, value] : AReq.params) params.push_back(name + "=" + value);
    TEvent reqDone;
    // The handler gets the same "R" plus thread id that tags the logged request line.
    route->second("R" + threadId, reqDone, CommandTypeOf(AReq.method), params, body, answer);
    // A wait that runs out raises ESocketError, which the failure map answers with 500 "server did
    // not respond, try later".
    if (!reqDone.WaitFor(kHandlerWaitMs)) throw ESocketError("");
  } catch (...) {
    // Building the error answer can itself fail; answer then keeps whatever it held, and the
    // failure leaves only at the end, once ARes has been set.
    try {
      const TFailureAnswer failure = MapFailure(std::current_exception());
      answer.Code = failure.Status;
      answer.Response = GetJSONErrorAsString(failure.Code, failure.Message);
    } catch (...) {
      unmapped = std::current_exception();
    }
  }

  ARes.status = answer.Code;
  ARes.set_content(answer.Response, kAnswerContentType);
  DoLog("<" + answer.ReqID + "> [" + std::to_string(answer.Code) + "] " + MaskAnswer(answer.Response), ltOutgo);
  // HEAD answers the status and headers only, after the full body was logged.
  if (AReq.method == "HEAD") ARes.set_content(std::string(), kAnswerContentType);
  if (unmapped) std::rethrow_exception(unmapped);
}

}  // namespace kelto
