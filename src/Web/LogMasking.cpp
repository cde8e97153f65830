/*
 * Builds the log forms of a request line and of a JSON answer, with the values of the two secret
 * names replaced by "***". The request side splits the query at "&" and decodes each parameter
 * name before comparing it. The answer side scans the compact JSON text for each secret member
 * name in turn. All other bytes pass unchanged.
 */
#include "Web/LogMasking.h"

#include <cstring>
#include <string_view>

#include "Platform/HexCodec.h"
#include "Platform/Text.h"

namespace kelto {

namespace {

// Exact lower-case names; MaskRequestLine lower-cases the decoded name before asking.
bool IsSecretName(std::string_view AName) { return AName == "private_key" || AName == "seed_phrase"; }

// Form-style URL decoding: "%XX" gives the byte, "+" a blank; a "%" without
// two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view AText) {
  std::string out;
  for (size_t i = 0; i < AText.size(); ++i) {
    uint8_t byte;
    // For "private%5Fkey" the "%5F" becomes "_"; a "%" in the last two places, or one followed by
    // non-hexadecimal characters, is copied as it is.
    if (AText[i] == '%' && i + 2 < AText.size() && DecodeHexPairs(AText.substr(i + 1, 2), &byte, 1) == 1) {
      out.push_back(static_cast<char>(byte));
      i += 2;
      continue;
    }
    out.push_back(AText[i] == '+' ? ' ' : AText[i]);
  }
  return out;
}

}  // namespace

std::string MaskRequestLine(const std::string& AMethod, const std::string& ATarget, const std::string& AVersion) {
  std::string target = ATarget;
  const size_t query = target.find('?');
  if (query != std::string::npos) {
    std::string masked = target.substr(0, query + 1);
    const auto parts = Split(std::string_view(target).substr(query + 1), "&");
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) masked.push_back('&');
      const size_t eq = parts[i].find('=');
      // Only the value is replaced and the name stays as sent, so "Private%5FKey=abc" logs as
      // "Private%5FKey=***"; a part without "=" is kept whole.
      if (eq != std::string::npos && IsSecretName(LowerCase(PercentDecode(parts[i].substr(0, eq)))))
        masked += parts[i].substr(0, eq + 1) + "***";
      else
        masked += parts[i];
    }
    target = masked;
  }
  return AMethod + " " + target + " " + AVersion;
}

std::string MaskAnswer(std::string AJson) {
  for (const char* name : {"\"private_key\":\"", "\"seed_phrase\":\""}) {
    const size_t nameLength = std::strlen(name);
    size_t at = 0;
    while ((at = AJson.find(name, at)) != std::string::npos) {
      const size_t valueStart = at + nameLength;
      // A match after any other character is not a member name, since inside a text its quotes
      // would be escaped, so the search goes on past it.
      if (at == 0 || (AJson[at - 1] != '{' && AJson[at - 1] != ',')) {
        at = valueStart;
        continue;
      }
      // Each backslash skips the character after it, so an escaped quote does not end the value.
      size_t valueEnd = valueStart;
      while (valueEnd < AJson.size() && AJson[valueEnd] != '"') valueEnd += AJson[valueEnd] == '\\' ? 2 : 1;
      if (valueEnd >= AJson.size()) break;
      AJson.replace(valueStart, valueEnd - valueStart, "***");
      at = valueStart + 3;
    }
  }
  return AJson;
}

}  // namespace kelto
