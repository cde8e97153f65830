/*
 * Tests the hex helpers. HexDigitValue maps one character to 0..15 or -1. DecodeHexPairs decodes
 * up to a given number of two-digit pairs into a buffer and returns how many whole pairs it
 * decoded, stopping at the first bad one. HexText writes upper-case pairs that DecodeHexPairs
 * reads back.
 */
#include "Platform/HexCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto {
namespace {

TEST(HexDigits, ExactlyTheTwentyTwoDigitsOfBothCases) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const size_t at = digits.find(ch);
    // Upper-case digits sit six places after their lower-case twins, so 'a' at index 10 gives 10
    // and 'A' at index 16 gives 16 - 6 = 10; any byte not found gives -1.
    const int expected = at == std::string::npos ? -1 : static_cast<int>(at < 16 ? at : at - 6);
    EXPECT_EQ(HexDigitValue(ch), expected) << c;
  }
}

// The shared pair reader: every caller relies on where it stops and on what
// it has written by then.
TEST(HexPairs, StopAtTheFirstPairThatIsNotTwoDigits) {
  const struct {
    const char* name;
    std::string text;
    size_t count;
    size_t result;
    std::vector<uint8_t> written;  // the bytes before the result
  } cases[] = {
      {"nothing asked", "zz", 0, 0, {}},
      {"both cases", "0aF1", 2, 2, {0x0A, 0xF1}},
      {"every digit", "0123456789abcdefABCDEF", 11, 11,
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
      {"only the pairs asked for are read", "12zz", 1, 1, {0x12}},
      {"bad first half", "g0", 1, 0, {}},
      {"bad second half", "0g", 1, 0, {}},
      {"bad later pair", "1234x5", 3, 2, {0x12, 0x34}},
      {"no prefix skipped", "0x12", 2, 0, {}},
      {"a blank", " 1", 1, 0, {}},
      {"a sign", "-1", 1, 0, {}},
      {"a byte of a longer character", "00\xC3\xA9", 2, 1, {0x00}},
      {"a zero byte", std::string("1\0", 2), 1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One guard byte past the pairs asked for, filled with 0x5A, shows whether the reader wrote
    // too far.
    std::vector<uint8_t> out(c.count + 1, 0x5A);
    EXPECT_EQ(DecodeHexPairs(c.text, out.data(), c.count), c.result);
    // Only the bytes before the result are compared; the slot of the pair that failed is left
    // unchecked.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.result)), c.written);
    // Nothing is written past the pairs asked for.
    EXPECT_EQ(out[c.count], 0x5A);
  }
}

TEST(HexTextOfBytes, UpperCaseTwoDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(HexText(bytes, 4), "000FA5FF");
  EXPECT_EQ(HexText(bytes, 0), "");
  // What it writes, the reader reads back.
  uint8_t all[256], back[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // 256 bytes give 512 characters, and all 256 pairs must decode.
  EXPECT_EQ(DecodeHexPairs(HexText(all, 256), back, 256), 256u);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 256), std::vector<uint8_t>(all, all + 256));
}

}  // namespace
}  // namespace kelto
