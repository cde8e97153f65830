/*
 * Converts between bytes and hexadecimal text: HexDigitValue reads one digit, DecodeHexPairs
 * builds bytes from digit pairs through it, and HexText writes two upper-case digits per byte.
 */
#include "Platform/HexCodec.h"

namespace kelto {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t DecodeHexPairs(std::string_view AText, uint8_t* ADest, size_t ACount) {
  for (size_t k = 0; k < ACount; ++k) {
    const int hi = HexDigitValue(AText[2 * k]);
    const int lo = HexDigitValue(AText[2 * k + 1]);
    if (hi < 0 || lo < 0) return k;
    // Example: "a7" gives hi 10 and lo 7, so the byte is 0xA7 (167).
    ADest[k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return ACount;
}

std::string HexText(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(2 * size, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace kelto
