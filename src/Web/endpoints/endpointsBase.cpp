/*
 * Implements the method check, the core lookup and the two readers of request members that all
 * endpoint handlers share.
 */
#include "Web/endpoints/endpointsBase.h"

#include <charconv>

#include "Core/AppExceptions.h"

namespace kelto {

void TEndpointsBase::CheckMethod(THTTPCommandType AComType, std::initializer_list<THTTPCommandType> AMethods) {
  for (auto method : AMethods)
    if (method == AComType) return;
  throw ENotSupportedError();
}

std::shared_ptr<IAppCore> TEndpointsBase::RequireAppCore() {
  auto core = GetAppCore();
  if (!core) throw Exception("Node core is not available");
  return core;
}

bool ReadJsonText(const TJsonValue& AObject, std::string_view AName, std::string& AValue) {
  const TJsonValue* member = AObject.Find(AName);
  if (!member) return false;
  // A number's text is its literal as written, so "amount": 10 and "amount": "10" read alike.
  if (member->Kind() != TJsonValue::TKind::String && member->Kind() != TJsonValue::TKind::Number) return false;
  AValue = member->Text();
  return true;
}

namespace {

bool ParseDecimalUInt64(const std::string& AText, uint64_t& AValue) {
  if (AText.empty()) return false;
  // Digits alone are checked first, so an empty text, a sign or a blank is refused before
  // from_chars runs.
  for (char c : AText)
    if (c < '0' || c > '9') return false;
  const char* end = AText.data() + AText.size();
  auto [ptr, error] = std::from_chars(AText.data(), end, AValue);
  // from_chars reports an overflow such as "18446744073709551616" as out of range, which gives
  // false.
  return error == std::errc() && ptr == end;
}

}  // namespace

bool ReadJsonUInt64(const TJsonValue& AObject, std::string_view AName, uint64_t& AValue) {
  const TJsonValue* member = AObject.Find(AName);
  if (!member) return false;
  // A fractional number is refused here, before its text is parsed.
  if (member->Kind() == TJsonValue::TKind::Number && !member->IsInteger()) return false;
  if (member->Kind() != TJsonValue::TKind::Number && member->Kind() != TJsonValue::TKind::String) return false;
  return ParseDecimalUInt64(member->Text(), AValue);
}

}  // namespace kelto
