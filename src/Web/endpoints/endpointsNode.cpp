/*
 * Implements the three node handlers, each as one RunHandler call whose work asks the core and
 * writes a single JSON object with TJsonObjectWriter.
 */
#include "Web/endpoints/endpointsNode.h"

#include "Core/AppExceptions.h"

namespace kelto {

void TNodeEndpoints::Version(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                             const TParamLines&, const std::string&, TEndpointResponse& AResult) {
  // Only GET; the request's parameters and body are not read.
  RunHandler(AReqID, AEvent, AComType, {hcGET}, AResult, [] {
    return TJsonObjectWriter().AddText("version", RequireAppCore()->GetAppVersion()).ToString();
  });
}

void TNodeEndpoints::DoNewKeys(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                               const TParamLines&, const std::string&, TEndpointResponse& AResult) {
  // The answer carries the new seed phrase and private key as text members.
  RunHandler(AReqID, AEvent, AComType, {hcGET, hcPOST}, AResult, [] {
    std::string seedPhrase, prKey, pubKey, address;
    RequireAppCore()->GenNewKeys(seedPhrase, prKey, pubKey, address);
    return TJsonObjectWriter()
        .AddText("seed_phrase", seedPhrase)
        .AddText("private_key", prKey)
        .AddText("public_key", pubKey)
        .AddText("address", address)
        .ToString();
  });
}

void TNodeEndpoints::DoRecoverKeys(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                                   const TParamLines&, const std::string& ABody, TEndpointResponse& AResult) {
  RunHandler(AReqID, AEvent, AComType, {hcPOST}, AResult, [&ABody] {
    std::string seedPhrase;
    {
      const TJsonValue body = ParseJson(ABody);
      if (!body.IsObject()) throw Exception("Invalid class typecast");
      // A JSON number here passes too, as its text.
      if (!ReadJsonText(body, "seed_phrase", seedPhrase)) throw EValidError("request parameters error");
    }
    std::string pubKey, prKey, address;
    // The core fills the public key before the private key; the answer lists them the other way
    // round.
    RequireAppCore()->DoRecoverKeys(seedPhrase, pubKey, prKey, address);
    return TJsonObjectWriter()
        .AddText("private_key", prKey)
        .AddText("public_key", pubKey)
        .AddText("address", address)
        .ToString();
  });
}

}  // namespace kelto
