// The route table and the dispatcher of the HTTP API. The table is fixed at
// construction: "/version", "/keys/new" and "/keys/recover" to the node
// endpoints, "/tokens/transfer" to the token endpoints. CommandGet serves one
// GET, HEAD or POST request: it logs the request line, finds the route by the
// path lower-cased and trimmed (never URL-decoded), runs the handler on the
// calling thread, turns any failure into a JSON error by the failure map, sends
// the answer and logs it. A form body reaches the handler empty. Secrets are
// masked in both log lines.
//
// Every handler sets its event on every way out before it returns, so the
// check of the event that follows it finds it set and never waits; only a
// handler that broke that rule would be waited for, up to 12 s, and then
// answered as a server that did not respond.
//
// Requires the process-wide log (and, for the handlers, the core). The table
// is only read after construction, so any number of threads may call
// CommandGet at once without a lock.
#pragma once

#include <httplib.h>

#include <string>
#include <unordered_map>

#include "Web/endpoints/endpointsNode.h"
#include "Web/endpoints/endpointsToken.h"
#include "Web/serverTypes.h"

namespace kelto {

class TDispatcher {
 public:
  TDispatcher();
  TDispatcher(const TDispatcher&) = delete;
  TDispatcher& operator=(const TDispatcher&) = delete;

  // ABody: the request body as read. A failure that leaves CommandGet (the
  // log, or building the error answer itself) goes to the caller after the
  // answer has been set.
  void CommandGet(const httplib::Request& AReq, httplib::Response& ARes, const std::string& ABody) const;

 private:
  // Declared so that destruction frees the token endpoints, the node
  // endpoints, then the table.
  std::unordered_map<std::string, TEndpointFunc> FCommands;
  TNodeEndpoints FNodeEndpoints;
  TTokenEndpoints FTokenEndpoints;
};

}  // namespace kelto
