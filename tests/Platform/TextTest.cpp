/*
 * Tests the text helpers: integer and boolean parsing with exact error messages, splitting, byte
 * and UTF-8 conversion, UTF-16 counting and cutting, UTF-8 sequence checks, case-blind sorted
 * insertion, trimming and the assertion message.
 */
#include <gtest/gtest.h>

#include "Platform/Exceptions.h"
#include "Platform/Text.h"

namespace kelto {
namespace {

TEST(IntegerText, AcceptsTheNodesForms) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0", 0},          {"8917", 8917},     {"$1F90", 8080},         {"x1f", 31},
      {"X1F", 31},       {"0x10", 16},       {"0X10", 16},            {"-$10", -16},
      {" 12", 12},       {"+7", 7},          {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
      {"-$80000000", INT32_MIN}, {"007", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToInt(c.text), c.value);
  }
}

TEST(IntegerText, RefusesEverythingElse) {
  // Refused cases include a leading tab, although a leading space is accepted; a trailing blank; a
  // bare prefix; and "$80000000", which is one past INT32_MAX without a sign.
  for (const char* text : {"", " ", "12 ", "- 1", "$", "0x", "x", "2147483648", "$80000000", "1.5", "1e3",
                           "abc", "\t1", "--1", "0x-1", "00x1"}) {
    SCOPED_TRACE(text);
    try {
      StrToInt(text);
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

TEST(BooleanText, NumbersAndWords) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"1", true}, {"0", false}, {"-2", true}, {"0.0", false}, {"1e3", true}, {"0e5", false},
               {"TRUE", true}, {"true", true}, {"False", false}, {"fAlSe", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToBool(c.text), c.value);
  }
  // Hex forms, "inf", "nan" and any blank at either end are refused.
  for (const char* text : {"", "yes", "inf", "nan", "0x1", "$1", " True", "1 "}) {
    SCOPED_TRACE(text);
    try {
      StrToBool(text);
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid boolean value");
    }
  }
}

TEST(SplitText, KeepsEmptyParts) {
  using V = std::vector<std::string>;
  // Empty text gives no parts, yet ":" gives two empty ones.
  EXPECT_EQ(Split("", ":"), V{});
  EXPECT_EQ(Split("a:b", ":"), (V{"a", "b"}));
  EXPECT_EQ(Split("a:", ":"), (V{"a", ""}));
  EXPECT_EQ(Split(":", ":"), (V{"", ""}));
  // Each character of the separator string splits on its own.
  EXPECT_EQ(Split("1.2.3.4:5", ".:"), (V{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(Split("a  b", " "), (V{"a", "", "b"}));
}

TEST(ByteText, RoundTripsEveryByteAndReplacesWideCharacters) {
  TBytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // BytesToText followed by TextToBytes must give back all 256 byte values.
  EXPECT_EQ(TextToBytes(BytesToText(all)), all);
  // One byte per character: U+00E9 fits as 0xE9, while a character beyond 0xFF becomes '?'.
  EXPECT_EQ(TextToByteString("a\xC3\xA9\xE2\x82\xAC"), std::string("a\xE9?"));
  EXPECT_EQ(TextToByteString("\xFF"), "?");  // malformed UTF-8
}

TEST(Utf16, CountsAndCutsByUnits) {
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("\xC3\xA9"), 1u);          // U+00E9
  EXPECT_EQ(Utf16Length("\xF0\x9F\x98\x80"), 2u);  // U+1F600, a surrogate pair
  EXPECT_EQ(Utf16Copy("abcdef", 1, 3), "bcd");
  EXPECT_EQ(Utf16Copy("a\xF0\x9F\x98\x80" "b", 0, 3), "a\xF0\x9F\x98\x80");
  // Cutting a surrogate pair in half turns the half that is kept into '?'. Starting at unit 2
  // keeps the second half, so the result is "?b".
  EXPECT_EQ(Utf16Copy("a\xF0\x9F\x98\x80" "b", 0, 2), "a?");
  EXPECT_EQ(Utf16Copy("a\xF0\x9F\x98\x80" "b", 2, 2), "?b");
}

TEST(Utf8, SequenceLengthOfWellFormedAndMalformedStarts) {
  const struct {
    const char* name;
    std::string text;
    size_t length;
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "a\xC3\xA9", 1},
      {"two bytes", "\xC3\xA9z", 2},
      {"three bytes", "\xE2\x82\xAC", 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4},
      {"stray continuation", "\x80", 0},
      {"overlong two bytes", "\xC0\xAF", 0},
      {"overlong three bytes", "\xE0\x9F\xBF", 0},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"cut short", "\xE2\x82", 0},
      {"continuation missing", "\xE2\x28\xA1", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first sequence is measured; an empty or malformed start gives 0.
    EXPECT_EQ(Utf8SequenceLength(c.text), c.length);
  }
  // The one-byte-per-character conversion marks exactly the malformed bytes.
  EXPECT_EQ(TextToByteString("\xC3\xA9\xED\xA0\x80"), "\xE9???");
}

TEST(SortedText, InsertsInPlaceAndKeepsTheFirstSpelling) {
  std::vector<std::string> list;
  const struct {
    const char* text;
    bool inserted;
  } steps[] = {{"b", true}, {"A", true}, {"c", true}, {"a", false}, {"B", false}, {"", true}, {"ab", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    EXPECT_EQ(InsertSortedText(list, step.text), step.inserted);
  }
  EXPECT_EQ(list, (std::vector<std::string>{"", "A", "ab", "b", "c"}));
}

TEST(Assertion, NamesTheBaseFileOnly) {
  try {
    KELTO_ASSERT(1 + 1 == 3);
    FAIL();
  } catch (const EAssertionFailed& e) {
    // rfind with position 0 tests for a prefix: the message must start with the base file name,
    // not the full path.
    EXPECT_EQ(e.Message().rfind("Assertion failure (TextTest.cpp, line ", 0), 0u) << e.Message();
  }
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// The 64-bit reader returns false instead of throwing, and accepts a leading blank, a sign and
// "0x" together.
TEST(IntegerText, SixtyFourBitValuesFollowTheSameRules) {
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775808", true, INT64_MIN},
      {"$7FFFFFFFFFFFFFFF", true, INT64_MAX},   {"9223372036854775808", false, 0},
      {" -0x10", true, -16},                    {"1 ", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    EXPECT_EQ(TryStrToInt64(c.text, v), c.ok);
    if (c.ok) {
      // The value is only checked when the call succeeded.
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

TEST(TrimText, CutsBlanksAndControlsOnlyAtTheEnds) {
  // Blanks and control characters go from both ends only; the inner space stays.
  EXPECT_EQ(Trim(" \t\r\n a b \x01"), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a "), "  a");
  // Bytes of 0x80 and above are never taken for blanks, so multi-byte characters survive.
  EXPECT_EQ(Trim("\xC3\xA9 "), "\xC3\xA9");  // a multi-byte character is never cut
  EXPECT_EQ(Trim("   "), "");
}

}  // namespace
}  // namespace kelto
