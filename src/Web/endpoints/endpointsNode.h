// TNodeEndpoints: the handlers of the node routes. "/version" (GET) answers
// the version text, "/keys/new" (GET, POST) makes a key pair through the core,
// which also writes its key file, and "/keys/recover" (POST) answers the key
// pair of the body's "seed_phrase". Stateless: one instance may serve any
// number of threads at once. The core is reached through GetAppCore().
#pragma once

#include "Web/endpoints/endpointsBase.h"

namespace kelto {

class TNodeEndpoints : public TEndpointsBase {
 public:
  void Version(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType, const TParamLines& AParams,
               const std::string& ABody, TEndpointResponse& AResult);
  void DoNewKeys(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType, const TParamLines& AParams,
                 const std::string& ABody, TEndpointResponse& AResult);
  // Body rules: not one JSON value -> EJSONParseException; a value that is not
  // an object -> a type-cast failure (Exception); no readable "seed_phrase"
  // -> EValidError "request parameters error"; the core checks the phrase.
  void DoRecoverKeys(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                     const TParamLines& AParams, const std::string& ABody, TEndpointResponse& AResult);
};

}  // namespace kelto
