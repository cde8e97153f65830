/*
 * Gives the updater its manifest reading and its comparisons: version texts compared part by part,
 * HTTP status checks, and conversions between moments and HTTP or local date texts. ReadManifest
 * decodes the manifest JSON one character per byte and takes out only this node's package entry;
 * its version and timestamp reuse the same integer parsing as version comparison.
 */
#include "Update/UpdateManifest.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdio>

#include "Platform/Checked.h"
#include "Platform/Exceptions.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Update/UpdateTypes.h"

namespace kelto {

namespace {

// The top-level manifest key of this node's package.
constexpr const char* kPackageName = "linux-console-x64";

// Decimal digits with an optional sign, fitting 64 bits.
bool ParseVersionNumber(const std::string& AText, int64_t& AValue) {
  const char* begin = AText.data();
  const char* end = begin + AText.size();
  // Accepts an optional leading "+", then an optional "-", then at least one digit, so "+7" and
  // "-3" parse but "" and "-" do not; from_chars fails on a value beyond 64 bits.
  if (begin != end && *begin == '+') ++begin;
  if (begin == end) return false;
  const char* digits = *begin == '-' ? begin + 1 : begin;
  if (digits == end) return false;
  for (const char* p = digits; p != end; ++p)
    if (*p < '0' || *p > '9') return false;
  const auto [ptr, ec] = std::from_chars(begin, end, AValue);
  return ec == std::errc() && ptr == end;
}

// Ordinal comparison: the difference of the first differing units, or of the
// lengths. Manifest text holds one byte per character, so bytes are the units.
int32_t CompareOrdinal(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    if (d != 0) return d;
  }
  // Equal prefixes fall back to length, so "ab" against "abc" gives -1.
  return CheckedCast<int32_t>(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January).
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A manifest string value: the reader saw one character per byte, so each
// character goes back to its byte.
std::string ManifestText(const TJsonValue& AValue) { return TextToByteString(AValue.Text()); }

}  // namespace

int32_t CompareVersion(const std::string& AFirst, const std::string& ASecond) {
  const auto first = Split(AFirst, ".");
  const auto second = Split(ASecond, ".");
  const size_t n = std::min(first.size(), second.size());
  int32_t result = 0;
  // Stops at the first unequal part: "1.10" against "1.9" gives 10-9=1, "1.a" against "1.b" gives
  // 'a'-'b'=-1, and "1.2" against "1.2.3" compares two parts only and gives 0.
  for (size_t i = 0; i < n && result == 0; ++i) {
    int64_t a = 0, b = 0;
    if (ParseVersionNumber(first[i], a) && ParseVersionNumber(second[i], b))
      result = CheckedCast<int32_t>(CheckedSub(a, b));
    else
      result = CompareOrdinal(first[i], second[i]);
  }
  return result;
}

void CheckResponse(long AStatus, const std::string& AReason) {
  if (AStatus == 200) return;
  if (!AReason.empty()) throw Exception(AReason);
  // Every status other than 200 fails, e.g. a 404 with no phrase gives "404 No Reason Phrase".
  throw Exception(std::to_string(AStatus) + " No Reason Phrase");
}

std::string ToGMTTime(std::time_t ATime) {
  std::tm tm{};
  // Converts to UTC, as an HTTP date needs, not local time.
  gmtime_r(&ATime, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::time_t ZeroDateTime() {
  std::tm tm{};
  tm.tm_year = -1;  // 1899
  tm.tm_mon = 11;
  tm.tm_mday = 30;
  // Lets mktime decide whether daylight saving applies, so the result is local midnight.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

std::time_t FromGMTTime(const std::string& AText) {
  // curl_getdate returns -1 for a text it cannot read, including an empty one.
  const std::time_t t = curl_getdate(AText.c_str(), nullptr);
  return t == -1 ? ZeroDateTime() : t;
}

TManifestEntry ReadManifest(const std::string& ABody) {
  TManifestEntry result;
  // Each byte becomes one character, so any byte sequence reaches the JSON reader.
  const TJsonValue manifest = ParseJson(BytesToText(reinterpret_cast<const uint8_t*>(ABody.data()), ABody.size()));
  const TJsonValue* entry = manifest.Find(kPackageName);
  Require(entry != nullptr, std::string("unknown package \"") + kPackageName + "\"");

  const TJsonValue* path = entry->Find("path");
  Require(path && path->Kind() == TJsonValue::TKind::String, "package path is not defined");
  result.Path = ManifestText(*path);

  const TJsonValue* version = entry->Find("version");
  Require(version && version->Kind() == TJsonValue::TKind::String, "unknown version");
  result.Version = ManifestText(*version);

  const TJsonValue* timestamp = entry->Find("timestamp");
  // The number must be an integer that fits 64 bits: 1700000000 passes, 1.5 fails IsInteger.
  Require(timestamp && timestamp->Kind() == TJsonValue::TKind::Number && timestamp->IsInteger() &&
              ParseVersionNumber(timestamp->Text(), result.Date),
          "unknown version date");

  // Free text the node does not show; a manifest with one of another kind
  // is still refused.
  const TJsonValue* description = entry->Find("description");
  if (description && description->Kind() != TJsonValue::TKind::Null &&
      description->Kind() != TJsonValue::TKind::String)
    throw EJSONParseException("Value of \"description\" is not a string");
  return result;
}

std::string LocalDateTimeText(std::time_t ATime) {
  std::tm tm{};
  // When the moment cannot be converted, its raw seconds are printed instead.
  if (!localtime_r(&ATime, &tm)) return std::to_string(ATime);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace kelto
