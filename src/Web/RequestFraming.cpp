#include "Web/RequestFraming.h"

#include <optional>

#include "Platform/Text.h"

namespace kelto {

namespace {

constexpr int kBadRequest = 400;
constexpr int kTooLarge = 413;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view AText) {
  if (AText.empty()) return false;
  for (char c : AText)
    if (!IsDigit(c)) return false;
  return true;
}

// Optional white space around a field value: blanks and tabs only.
std::string_view TrimBlanks(std::string_view AText) {
  while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) AText.remove_prefix(1);
  while (!AText.empty() && (AText.back() == ' ' || AText.back() == '\t')) AText.remove_suffix(1);
  return AText;
}

// Plain decimal digits without their leading zeros, so that equal numbers
// compare equal as text however long they are.
std::string_view WithoutLeadingZeros(std::string_view ADigits) {
  while (ADigits.size() > 1 && ADigits.front() == '0') ADigits.remove_prefix(1);
  return ADigits;
}

// The value of plain decimal digits, saturated just above ALimit.
size_t DecimalValue(std::string_view ADigits, size_t ALimit) {
  size_t value = 0;
  for (char c : ADigits) {
    value = value * 10 + static_cast<size_t>(c - '0');
    if (value > ALimit) return ALimit + 1;
  }
  return value;
}

}  // namespace

int CheckRequestFraming(std::string_view AHead, size_t AMaxBody) {
  std::optional<std::string_view> length;  // the first Content-Length, trimmed
  bool tooLarge = false;
  bool requestLine = true;
  while (!AHead.empty()) {
    const size_t end = AHead.find("\r\n");
    const std::string_view line = AHead.substr(0, end);
    AHead.remove_prefix(end == std::string_view::npos ? AHead.size() : end + 2);
    for (char c : line)
      if (c == '\0' || c == '\r' || c == '\n') return kBadRequest;
    if (requestLine) {
      requestLine = false;
      continue;
    }
    if (line.empty()) break;  // the end of the head
    if (line.front() == ' ' || line.front() == '\t') return kBadRequest;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return kBadRequest;
    // "Content-Length : 5" would be a length to one reader and not to another.
    if (line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) return kBadRequest;
    if (!SameText(line.substr(0, colon), "Content-Length")) continue;
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!value.empty() && value.front() == '-' && AllDigits(value.substr(1))) return kTooLarge;
    if (!AllDigits(value)) return kBadRequest;
    if (length && WithoutLeadingZeros(*length) != WithoutLeadingZeros(value)) return kBadRequest;
    length = value;
    if (DecimalValue(value, AMaxBody) > AMaxBody) tooLarge = true;
  }
  return tooLarge ? kTooLarge : 0;
}

}  // namespace kelto
