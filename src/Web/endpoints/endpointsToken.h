// TTokenEndpoints: the token handlers. DoTokenTransfer (POST, route
// "/tokens/transfer") reads "from", "to", "amount", "private_key",
// "public_key" and the optional "smart_address" from the body and answers the
// core's transfer result as {"hash": text}. GetNewTokenFee,
// GetTokenTransferFee, GetTokenBalance and GetTokensTransferHistory (GET) have
// no route; they read the query parameters. Stateless and thread-safe; the
// core is reached through GetAppCore().
//
// TJSONDecimal: a number formatted with "0." and DecimalsCount times "#"
// (at most that many fraction digits, halves rounded away from zero, trailing
// zeros and a bare point dropped), written into JSON without quotes.
#pragma once

#include <cstdint>
#include <string>

#include "Web/endpoints/endpointsBase.h"

namespace kelto {

class TJSONDecimal {
 public:
  // Raises EAssertionFailed "Incorrect decimals count ..." unless
  // 1 <= ADecimalsCount <= 18.
  TJSONDecimal(double AValue, int32_t ADecimalsCount);
  const std::string& ToChars() const { return FText; }

 private:
  std::string FText;
};

class TTokenEndpoints : public TEndpointsBase {
 public:
  void DoTokenTransfer(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                       const TParamLines& AParams, const std::string& ABody, TEndpointResponse& AResult);
  void GetNewTokenFee(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                      const TParamLines& AParams, const std::string& ABody, TEndpointResponse& AResult);
  void GetTokenTransferFee(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                           const TParamLines& AParams, const std::string& ABody, TEndpointResponse& AResult);
  void GetTokenBalance(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                       const TParamLines& AParams, const std::string& ABody, TEndpointResponse& AResult);
  void GetTokensTransferHistory(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                                const TParamLines& AParams, const std::string& ABody, TEndpointResponse& AResult);
};

}  // namespace kelto
