/*
 * Implements the token handlers and the text form of the decimal amounts they answer with.
 * TJSONDecimal turns a double into plain decimal text through FormatDecimal, and TQueryParams
 * reads the query lines for the GET handlers. Each handler runs inside RunHandler, which checks
 * the method before the body or query is read and before the core is called.
 */
#include "Web/endpoints/endpointsToken.h"

#include <cmath>
#include <cstdio>

#include "Core/AppExceptions.h"
#include "Platform/Text.h"

namespace kelto {

namespace {

// Formats |AValue| to at most ADecimals fraction digits. Rounding works on the
// value's 15 significant decimal digits, as the platform's float formatting
// does, so 0.285 gives 0.29 where binary rounding would give 0.28.
std::string FormatDecimal(double AValue, int32_t ADecimals) {
  char buf[64];
  // The exponent form yields 15 significant digits whatever the magnitude, and the steps below
  // place them around the decimal point.
  std::snprintf(buf, sizeof(buf), "%.14e", std::fabs(AValue));
  // buf: d.dddddddddddddde[+-]xx
  std::string digits;
  digits.push_back(buf[0]);
  digits.append(buf + 2, 14);
  // For 0.285 buf is "2.85000000000000e-01", giving digits "285000000000000" and exponent -1.
  const int exponent = std::atoi(buf + 17);

  std::string intPart, fracPart;
  if (exponent >= 0) {
    const size_t intLength = static_cast<size_t>(exponent) + 1;
    if (intLength >= digits.size()) {
      // Beyond 15 integer digits zeros fill the rest: 1e20 has exponent 20 and gives 21 integer
      // digits.
      intPart = digits + std::string(intLength - digits.size(), '0');
    } else {
      intPart = digits.substr(0, intLength);
      fracPart = digits.substr(intLength);
    }
  } else {
    intPart = "0";
    // Exponent -4 (0.000123) puts three zeros before the digits: fraction "000123000000000000".
    fracPart = std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }

  const auto decimals = static_cast<size_t>(ADecimals);
  if (fracPart.size() > decimals) {
    // The first dropped digit decides: for 0.285 with 2 decimals it is "5", so "28" is carried up
    // to "29".
    const bool roundUp = fracPart[decimals] >= '5';
    fracPart.resize(decimals);
    if (roundUp) {
      std::string all = intPart + fracPart;
      size_t i = all.size();
      while (i > 0) {
        --i;
        if (all[i] == '9') {
          all[i] = '0';
        } else {
          ++all[i];
          break;
        }
        // A carry through every digit, as 9.996 to 2 decimals ("999" to "000"), prepends a 1 and
        // gives 10.
        if (i == 0) all.insert(all.begin(), '1');
      }
      // The last fracPart.size() digits are the fraction again, and the digits before them the
      // integer part.
      intPart = all.substr(0, all.size() - fracPart.size());
      fracPart = all.substr(all.size() - fracPart.size());
    }
  }
  while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
  const size_t firstNonZero = intPart.find_first_not_of('0');
  intPart = firstNonZero == std::string::npos ? "0" : intPart.substr(firstNonZero);

  std::string text = intPart;
  if (!fracPart.empty()) text += "." + fracPart;
  // A negative value that rounds to zero shows as "0", never "-0".
  if (AValue < 0 && text != "0") text.insert(text.begin(), '-');
  return text;
}

// The query parameters as the unrouted handlers read them: sorted without
// regard to case, a line equal to one already taken (case ignored) dropped,
// and a name's value taken from the first line in that order with that name.
class TQueryParams {
 public:
  explicit TQueryParams(const TParamLines& AParams) {
    for (const auto& line : AParams) InsertSortedText(FLines, line);
  }

  // The value of AName; "" when no line has that name.
  std::string Value(std::string_view AName) const {
    // Lines are searched in the sorted order, so the first line named AName gives the value; a
    // line without "=" never matches.
    for (const auto& line : FLines) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos && SameText(std::string_view(line).substr(0, eq), AName))
        return line.substr(eq + 1);
    }
    return std::string();
  }

 private:
  std::vector<std::string> FLines;
};

}  // namespace

TJSONDecimal::TJSONDecimal(double AValue, int32_t ADecimalsCount) {
  // The decimals are limited to 1..18 and the value must be finite, so the formatting never meets
  // NaN or infinity.
  KELTO_ASSERT_MSG(ADecimalsCount >= 1 && ADecimalsCount <= 18, "Incorrect decimals count");
  KELTO_ASSERT(std::isfinite(AValue));
  FText = FormatDecimal(AValue, ADecimalsCount);
}

void TTokenEndpoints::DoTokenTransfer(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                                      const TParamLines&, const std::string& ABody, TEndpointResponse& AResult) {
  RunHandler(AReqID, AEvent, AComType, {hcPOST}, AResult, [&ABody] {
    std::string from, to, prKey, pubKey, smartAddress;
    uint64_t amount = 0;
    {
      // Any JSON value will do: one that is not an object has no members.
      const TJsonValue body = ParseJson(ABody);
      // All five required members must be readable; the first failure raises the one parameters
      // error.
      if (!ReadJsonText(body, "from", from) || !ReadJsonText(body, "to", to) ||
          !ReadJsonUInt64(body, "amount", amount) || !ReadJsonText(body, "private_key", prKey) ||
          !ReadJsonText(body, "public_key", pubKey))
        throw EValidError("request parameters error");
      // smart_address is optional: missing or of another kind, it stays empty.
      if (!ReadJsonText(body, "smart_address", smartAddress)) smartAddress.clear();
    }
    const std::string hash = RequireAppCore()->DoTokenTransfer(from, to, amount, prKey, pubKey, smartAddress);
    return TJsonObjectWriter().AddText("hash", hash).ToString();
  });
}

void TTokenEndpoints::GetNewTokenFee(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                                     const TParamLines& AParams, const std::string&, TEndpointResponse& AResult) {
  RunHandler(AReqID, AEvent, AComType, {hcGET}, AResult, [&AParams] {
    const TQueryParams params(AParams);
    const std::string decimalsText = params.Value("decimals");
    const std::string amountText = params.Value("token_amount");
    // A missing or empty parameter is refused before StrToInt and StrToInt64 convert the texts.
    if (decimalsText.empty() || amountText.empty()) throw EValidError("request parameters error");
    const int32_t decimals = StrToInt(decimalsText);
    const int64_t amount = StrToInt64(amountText);
    const int32_t fee = RequireAppCore()->GetNewTokenFee(amount, decimals);
    // The fee is written raw, as a JSON number with at most decimals fraction digits.
    return TJsonObjectWriter().AddRaw("fee", TJSONDecimal(fee, decimals).ToChars()).ToString();
  });
}

void TTokenEndpoints::GetTokenTransferFee(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                                          const TParamLines&, const std::string&, TEndpointResponse& AResult) {
  // Always answers a fee of 0, which TJSONDecimal writes as "0".
  RunHandler(AReqID, AEvent, AComType, {hcGET}, AResult,
             [] { return TJsonObjectWriter().AddRaw("fee", TJSONDecimal(0, 8).ToChars()).ToString(); });
}

void TTokenEndpoints::GetTokenBalance(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                                      const TParamLines& AParams, const std::string&, TEndpointResponse& AResult) {
  RunHandler(AReqID, AEvent, AComType, {hcGET}, AResult, [&AParams] {
    const std::string address = TQueryParams(AParams).Value("address");
    if (address.empty()) throw EValidError("request parameters error");
    // The core leaves the count of fraction digits as it finds it; 8 keeps
    // the whole balance readable.
    uint8_t floatSize = 8;
    const uint64_t balance = RequireAppCore()->GetTokenBalance(address, floatSize);
    // The balance is formatted with the fraction-digit count left in floatSize after the core
    // call.
    return TJsonObjectWriter()
        .AddRaw("balance", TJSONDecimal(static_cast<double>(balance), floatSize).ToChars())
        .ToString();
  });
}

void TTokenEndpoints::GetTokensTransferHistory(const std::string& AReqID, TEvent& AEvent,
                                               THTTPCommandType AComType, const TParamLines& AParams,
                                               const std::string&, TEndpointResponse& AResult) {
  RunHandler(AReqID, AEvent, AComType, {hcGET}, AResult, [&AParams] {
    const TQueryParams params(AParams);
    // The ticker is upper-cased before the emptiness check; an empty or missing one is refused.
    const std::string ticker = UpperCase(params.Value("ticker"));
    if (ticker.empty()) throw EValidError("request parameters error");
    const auto readCount = [&params](std::string_view AName, int32_t ADefault) {
      const std::string text = params.Value(AName);
      if (text.empty()) return ADefault;
      int32_t value;
      if (!TryStrToInt(text, value)) throw EValidError("request parameters error");
      return value;
    };
    // rows and skip are only checked: a text that is not an integer raises the parameters error,
    // and their values go no further.
    readCount("rows", 20);
    readCount("skip", 0);
    // Nothing defines the entries of the history; the list is answered empty.
    return TJsonObjectWriter().AddEmptyArray("transactions").ToString();
  });
}

}  // namespace kelto
