/*
 * Maps a request's method token to its command type, an API error code to its name, and a code
 * with a reason to the JSON error body. GetJSONErrorAsString takes its error text from
 * GetStringErrorByCode, so a code past the end of the name table gives an empty error name in the
 * body.
 */
#include "Web/serverTypes.h"

#include "Platform/Json.h"

namespace kelto {

// Each comparison is exact and case-sensitive, so "get", "Get" or an empty method all fall through
// to hcUnknown.
THTTPCommandType CommandTypeOf(const std::string& AMethod) {
  if (AMethod == "GET") return hcGET;
  if (AMethod == "POST") return hcPOST;
  if (AMethod == "HEAD") return hcHEAD;
  if (AMethod == "DELETE") return hcDELETE;
  if (AMethod == "PUT") return hcPUT;
  if (AMethod == "TRACE") return hcTRACE;
  // The token OPTIONS maps to the enumerator spelled hcOPTION.
  if (AMethod == "OPTIONS") return hcOPTION;
  if (AMethod == "PATCH") return hcPATCH;
  return hcUnknown;
}

std::string GetStringErrorByCode(uint8_t ACode) {
  // Names are indexed by code, so their order must match TApiErrorCode: kNames[9] is
  // "INSUFFICIENT_FUNDS" for aeInsufficientFunds = 9. A new code needs its name added here at the
  // same position.
  static const char* const kNames[] = {"UNKNOWN_ERROR",
                                       "UNKNOWN_REQUEST",
                                       "NOT_SUPPORTED",
                                       "SERVER_DID_NOT_RESPOND",
                                       "VALIDATION_FAILED",
                                       "ACCOUNT_ALREADY_EXISTS",
                                       "AUTHORIZATION_FAILED",
                                       "KEY_EXPIRED",
                                       "ADDRESS_NOT_EXISTS",
                                       "INSUFFICIENT_FUNDS",
                                       "TOKEN_ALREADY_EXISTS",
                                       "SAME_ADDRESSES",
                                       "SMARTCONTRACT_NOT_EXISTS",
                                       "NO_INFO_FOR_THIS_SMARTCONTRACT",
                                       "VALIDATOR_DID_NOT_ANSWER",
                                       "NO_INFO_FOR_THIS_ACCOUNT",
                                       "LOADING_OF_BLOCKS_IS_NOT_FINISHED",
                                       "INVALID_SIGN",
                                       "TRANSACTION_IN_PROGRESS",
                                       "TICKER_IS_PROHIBITED"};
  // The table has 20 entries, so codes 20 to 255 give an empty string instead of a read past the
  // array.
  if (ACode >= sizeof(kNames) / sizeof(kNames[0])) return std::string();
  return kNames[ACode];
}

std::string GetJSONErrorAsString(uint8_t ACode, const std::string& AReason) {
  // The reason is added even when it is empty, so the body always has both fields. For example,
  // code 4 with reason "bad" gives error "VALIDATION_FAILED" and message "bad".
  return TJsonObjectWriter().AddText("error", GetStringErrorByCode(ACode)).AddText("message", AReason).ToString();
}

}  // namespace kelto
