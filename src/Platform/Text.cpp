/*
 * Converts, measures and compares the node's UTF-8 text. Every sequence is checked by
 * Utf8SequenceLength before the private DecodeUtf8 decodes it, so the byte conversion and both
 * UTF-16 helpers treat a malformed byte alike: it is one character, decoded as 0xFFFFFFFF.
 * TryStrToInt64 holds the integer rules, and the 32-bit and throwing forms narrow or wrap it.
 * CompareText is the one ordering under SameText and InsertSortedText.
 */
#include "Platform/Text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Platform/Exceptions.h"
#include "Platform/HexCodec.h"

namespace kelto {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i.
// A malformed byte yields 0xFFFFFFFF and advances by one.
uint32_t DecodeUtf8(std::string_view text, size_t& i) {
  // ASCII is decoded without the validator; the post-increment both yields the byte and moves past
  // it.
  if (static_cast<uint8_t>(text[i]) < 0x80) return static_cast<uint8_t>(text[i++]);
  // Validating the rest of the text lets a sequence cut off by the end be refused instead of read
  // past it.
  const size_t len = Utf8SequenceLength(text.substr(i));
  if (len == 0) {
    ++i;
    return 0xFFFFFFFF;
  }
  // Payload bits of a lead byte by sequence length; only entries 2 to 4 are reached, as ASCII
  // returned above.
  static const uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<uint8_t>(text[i]) & kLeadBits[len];
  // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Picks 1 to 4 bytes by the code point's range; BytesToText passes only 0..0xFF, so 0xE9 becomes
// C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A decimal number: sign, digits, optional fraction, optional exponent.
bool IsDecimalNumber(std::string_view s, bool& nonZero) {
  // nonZero notes any digit other than 0 before the exponent, so "0.00" is a number that is false,
  // "-0.5" one that is true.
  size_t i = 0;
  nonZero = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    if (s[i] != '0') nonZero = true;
    ++i;
    ++digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (s[i] != '0') nonZero = true;
      ++i;
      ++digits;
    }
  }
  // A sign or "." alone has no digits and fails; "5." and ".5" both pass.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
      ++expDigits;
    }
    if (expDigits == 0) return false;
  }
  // Anything left over, such as a trailing blank, makes it no number, and StrToBool then tries the
  // words.
  return i == s.size();
}

}  // namespace

// The lead byte chooses the length, the second byte is checked against a range narrowed for that
// lead, and every later byte must be 80..BF.
size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Checked before any byte past the lead is read, so a cut sequence never indexes beyond the
  // view.
  if (text.size() < length) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

bool TryStrToInt64(std::string_view text, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t base = 10;
  // A bare "$", "x" or "X" marks hexadecimal, so "$FF" and "xff" both give 255; "0x" alone leaves
  // no digits and fails below.
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= text.size()) return false;
  // Only a negative value may reach 2^63, so "-9223372036854775808" parses while the same digits
  // unsigned fail.
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int d = HexDigitValue(text[i]);
    if (d < 0 || static_cast<uint64_t>(d) >= base) return false;
    // Overflow is caught before multiplying: in base 10, (limit - 8) / 10 = 922337203685477579, so
    // 922337203685477580 followed by 8 fails while 7 still fits.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / base) return false;
    magnitude = magnitude * base + static_cast<uint64_t>(d);
  }
  // Negating in unsigned arithmetic turns the magnitude 2^63 into INT64_MIN without signed
  // overflow.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

bool TryStrToInt(std::string_view text, int32_t& value) {
  int64_t v;
  // Parsing with the 64-bit rules and then range-checking refuses "$FFFFFFFF" (4294967295) instead
  // of reading it as -1.
  if (!TryStrToInt64(text, v) || v > INT32_MAX || v < INT32_MIN) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(std::string_view text) {
  int32_t v;
  if (!TryStrToInt(text, v)) throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

bool StrToBool(std::string_view text) {
  bool nonZero;
  // Numbers are tried first, so "0" and "0.0" give false and "1e3" true before any word is
  // compared.
  if (IsDecimalNumber(text, nonZero)) return nonZero;
  if (SameText(text, "True")) return true;
  if (SameText(text, "False")) return false;
  throw EConvertError("'" + std::string(text) + "' is not a valid boolean value");
}

std::vector<std::string> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  // Empty text gives no parts, yet a single separator gives two empty ones: Split(",", ",") is
  // {"", ""}.
  if (text.empty()) return parts;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (separators.find(text[i]) != std::string_view::npos) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

std::string BytesToText(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) AppendUtf8(out, data[i]);
  return out;
}

std::string BytesToText(const TBytes& bytes) { return BytesToText(bytes.data(), bytes.size()); }

std::string TextToByteString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const uint32_t cp = DecodeUtf8(text, i);
    // A malformed byte decodes to 0xFFFFFFFF and, like any code point above 0xFF, becomes '?'.
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
  }
  return out;
}

TBytes TextToBytes(std::string_view text) {
  const std::string s = TextToByteString(text);
  return TBytes(s.begin(), s.end());
}

size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    const uint32_t cp = DecodeUtf8(text, i);
    // A code point from U+10000 up is a surrogate pair; a malformed byte counts one unit, as in
    // Utf16Copy.
    units += (cp != 0xFFFFFFFF && cp >= 0x10000) ? 2 : 1;
  }
  return units;
}

std::string Utf16Copy(std::string_view text, size_t start, size_t count) {
  std::string out;
  // Saturates rather than wraps, so a count of SIZE_MAX reaches the end of the text.
  const size_t end = count > SIZE_MAX - start ? SIZE_MAX : start + count;
  size_t unit = 0;
  size_t i = 0;
  while (i < text.size() && unit < end) {
    const size_t from = i;
    const uint32_t cp = DecodeUtf8(text, i);
    const size_t width = (cp != 0xFFFFFFFF && cp >= 0x10000) ? 2 : 1;
    // For "a😀b" the units are a [0,1), the emoji [1,3), b [3,4); start 2, count 2 skips a, gives
    // '?' for the straddling emoji, then copies b: "?b".
    const size_t first = unit, last = unit + width;  // units [first, last)
    unit = last;
    if (last <= start) continue;
    if (first >= start && last <= end) {
      out.append(text.substr(from, i - from));
    } else {
      // Only part of a surrogate pair lies inside the range.
      out += '?';
    }
  }
  return out;
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && static_cast<uint8_t>(text.front()) <= 0x20) text.remove_prefix(1);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && static_cast<uint8_t>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view Trim(std::string_view text) { return TrimLeft(TrimRight(text)); }

// Bytes outside a..z, including every byte of a multibyte sequence, are kept as they are.
std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Bytes are compared unsigned after folding a..z, so bytes above 0x7F sort after ASCII; a prefix
// sorts first, e.g. "ab" before "ABC".
int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'a' && ca <= 'z') ca = ca - 'a' + 'A';
    if (cb >= 'a' && cb <= 'z') cb = cb - 'a' + 'A';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool SameText(std::string_view a, std::string_view b) { return CompareText(a, b) == 0; }

// substr clamps to the text's length, so a prefix longer than the text compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool InsertSortedText(std::vector<std::string>& list, const std::string& text) {
  // lower_bound with the list's own case-folding order lands on the first entry not below the
  // text, where an entry differing only in case would be.
  const auto at = std::lower_bound(list.begin(), list.end(), text,
                                   [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
  if (at != list.end() && CompareText(*at, text) == 0) return false;
  list.insert(at, text);
  return true;
}

}  // namespace kelto
