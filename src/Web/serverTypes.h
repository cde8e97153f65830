// The HTTP API's shared vocabulary: the request method, a handler's answer
// record, the handler type the route table holds, the error codes with their
// names, and the JSON error body.
//
// A handler fills the answer record it is given (an out-parameter, so that the
// dispatcher still sees the request id a handler set before it raised), sets
// its event once the answer is complete, also when it fails, and reports every
// failure by raising; it never writes an error answer itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Event.h"

namespace kelto {

enum THTTPCommandType : uint8_t {
  hcUnknown = 0,
  hcHEAD = 1,
  hcGET = 2,
  hcPOST = 3,
  hcDELETE = 4,
  hcPUT = 5,
  hcTRACE = 6,
  hcOPTION = 7,
  hcPATCH = 8
};

// The method token of a request line; hcUnknown for anything else.
THTTPCommandType CommandTypeOf(const std::string& AMethod);

struct TEndpointResponse {
  std::string ReqID;  // echoed by the handler; empty when no handler ran
  int32_t Code = 0;   // HTTP status
  std::string Response;
};

// Decoded query parameters as "name=value" lines.
using TParamLines = std::vector<std::string>;

using TEndpointFunc =
    std::function<void(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                       const TParamLines& AParams, const std::string& ABody, TEndpointResponse& AResult)>;

enum TApiErrorCode : uint8_t {
  aeUnknownError = 0,
  aeUnknownRequest = 1,
  aeNotSupported = 2,
  aeServerDidNotRespond = 3,
  aeValidationFailed = 4,
  aeAccountAlreadyExists = 5,
  aeAuthorizationFailed = 6,
  aeKeyExpired = 7,
  aeAddressNotExists = 8,
  aeInsufficientFunds = 9,
  aeTokenAlreadyExists = 10,
  aeSameAddresses = 11,
  aeSmartcontractNotExists = 12,
  aeNoInfoForThisSmartcontract = 13,
  aeValidatorDidNotAnswer = 14,
  aeNoInfoForThisAccount = 15,
  aeLoadingOfBlocksIsNotFinished = 16,
  aeInvalidSign = 17,
  aeTransactionInProgress = 18,
  aeTickerIsProhibited = 19
};

// The content type of every answer of the API that has a body.
inline constexpr char kAnswerContentType[] = "text/html; charset=utf-8";

// The name of a code; "" above 19.
std::string GetStringErrorByCode(uint8_t ACode);
// {"error":<name>,"message":<reason>}, "message" present even when empty.
std::string GetJSONErrorAsString(uint8_t ACode, const std::string& AReason);

}  // namespace kelto
