/*
 * Tests ParseJson and the JSON writers. ParseJson turns text into a TJsonValue tree whose objects
 * keep every member in order, with Find returning the first of a name. Numbers keep their text as
 * written, and input is refused unless it is exactly one well-formed UTF-8 value within
 * kMaxJsonDepth levels. AppendJsonString and TJsonObjectWriter produce escaped, compact output,
 * and ParseJson reads that output back unchanged.
 */
#include "Platform/Json.h"

#include <gtest/gtest.h>

#include "Platform/Exceptions.h"

namespace kelto {
namespace {

using TKind = TJsonValue::TKind;

TEST(JsonReaderTest, FirstOfDuplicateMembersWins) {
  const TJsonValue v = ParseJson(R"({"a":1,"b":"x","a":2,"b":"y"})");
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.Find("a")->Text(), "1");
  EXPECT_EQ(v.Find("b")->Text(), "x");
  // All four members are kept, although Find sees only the first of each name.
  EXPECT_EQ(v.Members().size(), 4u);
  EXPECT_EQ(v.Find("c"), nullptr);
  // Only objects have members.
  EXPECT_EQ(ParseJson(R"(["a"])").Find("a"), nullptr);
}

TEST(JsonReaderTest, NumbersKeepTheirTextAsWritten) {
  struct TCase {
    const char* json;
    const char* text;
    bool integer;
  };
  // A number counts as an integer only when it has no fraction or exponent and fits 64 bits:
  // 18446744073709551615 is 2^64 - 1 and passes, one more does not, and on the negative side one
  // below the smallest signed 64-bit value fails.
  const TCase cases[] = {
      {"0", "0", true},
      {"-0", "-0", true},
      {"-1", "-1", true},
      {"1.50", "1.50", false},
      {"1e3", "1e3", false},
      {"1.0", "1.0", false},
      {"-0.0", "-0.0", false},
      {"18446744073709551615", "18446744073709551615", true},
      // One above 64 bits: kept as written, no longer an integer.
      {"18446744073709551616", "18446744073709551616", false},
      {"-9223372036854775809", "-9223372036854775809", false},
      {"1234567890123456789012345678901234567890123456789012345678901234",
       "1234567890123456789012345678901234567890123456789012345678901234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const TJsonValue v = ParseJson(std::string("{\"n\":") + c.json + "}");
    const TJsonValue* n = v.Find("n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Kind(), TKind::Number);
    EXPECT_EQ(n->Text(), c.text);
    EXPECT_EQ(n->IsInteger(), c.integer);
  }
}

TEST(JsonReaderTest, ValueKindsAndStringEscapes) {
  const TJsonValue v =
      ParseJson(R"({"s":"a\/b\"c\\d\n\u00e9\ud83d\ude00","t":true,"f":false,"z":null,"o":{"k":[1,[2]]}})");
  EXPECT_EQ(v.Find("s")->Text(), "a/b\"c\\d\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v.Find("t")->Kind(), TKind::Bool);
  EXPECT_TRUE(v.Find("t")->AsBool());
  EXPECT_FALSE(v.Find("f")->AsBool());
  EXPECT_EQ(v.Find("z")->Kind(), TKind::Null);
  const TJsonValue* k = v.Find("o")->Find("k");
  ASSERT_EQ(k->Kind(), TKind::Array);
  ASSERT_EQ(k->Items().size(), 2u);
  EXPECT_EQ(k->Items()[1].Items()[0].Text(), "2");
  // A top-level value of any kind is one JSON value.
  EXPECT_EQ(ParseJson("\"x\"").Text(), "x");
  EXPECT_EQ(ParseJson(" 5 ").Text(), "5");
}

TEST(JsonReaderTest, RefusesAnythingButOneWellFormedValue) {
  // Each text must raise EJSONParseException: no value at all, text after the value, single
  // quotes, a leading zero, a trailing comma, or bad bytes inside a string.
  const std::string cases[] = {
      "",
      " ",
      "{} x",
      "{}{}",
      "{",
      "{'a':1}",
      "{\"a\":01}",
      "[1,]",
      "\"\\ud800\"",           // lone surrogate
      "\"\xC3\"",              // truncated UTF-8
      "\"\xC0\xAF\"",          // overlong
      "\"\xED\xA0\x80\"",      // encoded surrogate
      "\"\xFF\"",              // not UTF-8 at all
      "\"a\x01\"",             // raw control character in a string
      std::string("\"a\0\"", 4),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_THROW(ParseJson(text), EJSONParseException);
  }
}

TEST(JsonReaderTest, NestingIsRefusedBeyondItsLimit) {
  // ADepth levels of arrays, or of objects each holding the next as "a".
  const auto arrays = [](size_t ADepth) { return std::string(ADepth, '[') + std::string(ADepth, ']'); };
  // objects(3) builds {"a":{"a":{}}}: two wrappers around an empty object, three levels in all.
  const auto objects = [](size_t ADepth) {
    std::string text;
    for (size_t i = 1; i < ADepth; ++i) text += R"({"a":)";
    return text + "{}" + std::string(ADepth - 1, '}');
  };
  EXPECT_EQ(ParseJson(arrays(kMaxJsonDepth)).Kind(), TKind::Array);
  EXPECT_EQ(ParseJson(objects(kMaxJsonDepth)).Kind(), TKind::Object);
  // Arrays and objects count toward one shared depth: an object holding kMaxJsonDepth - 1 nested
  // arrays is exactly at the limit.
  EXPECT_EQ(ParseJson(R"({"a":)" + arrays(kMaxJsonDepth - 1) + "}").Kind(), TKind::Object);
  // One level too many of each kind is refused, and so is very deep input that never closes,
  // ending in the same exception.
  const std::string deep[] = {arrays(kMaxJsonDepth + 1), objects(kMaxJsonDepth + 1),
                              R"({"a":)" + arrays(kMaxJsonDepth) + "}", std::string(1 << 20, '['),
                              std::string(100000, '[') + R"({"a":{)"};
  // Only the first 80 characters go into a failure message, since some of these texts are a
  // megabyte long.
  for (const std::string& text : deep) EXPECT_THROW(ParseJson(text), EJSONParseException) << text.substr(0, 80);
}

TEST(JsonWriterTest, EscapesExactlyTheAnswerSet) {
  struct TCase {
    std::string text;
    std::string json;
  };
  // '/' is escaped as \/ while 0x7f stays raw. Each malformed byte gets its own replacement, so
  // the two-byte overlong form gives two and the four-byte form above U+10FFFF gives four.
  const TCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a/b", R"("a\/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      // Other control characters: \u00XX, as raw they make the answer invalid JSON.
      {std::string("\x00\x01\x04\x1f", 4), R"("\u0000\u0001\u0004\u001f")"},
      {"\x7f", "\"\x7f\""},
      // Non-ASCII goes out unescaped.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Malformed UTF-8: each bad byte becomes U+FFFD, the answer stays UTF-8.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriterTest, CompactObjectInInsertionOrder) {
  EXPECT_EQ(TJsonObjectWriter().ToString(), "{}");
  // Members come out in call order, not sorted. AddRaw writes its value unquoted, AddEmptyArray
  // writes [], and keys are escaped like values, so "b/" becomes "b\/".
  EXPECT_EQ(TJsonObjectWriter().AddText("z", "1").AddRaw("a", "0.5").AddEmptyArray("m").AddText("b/", "").ToString(),
            R"({"z":"1","a":0.5,"m":[],"b\/":""})");
}

TEST(JsonWriterTest, WhatIsWrittenReadsBackUnchanged) {
  const std::string texts[] = {std::string("\x00\x1f", 2), "a/b\"\\\b\t\n\f\r", "\xC3\xA9 \xF0\x9F\x98\x80"};
  for (const auto& text : texts) {
    // Written by TJsonObjectWriter, then read by ParseJson: control characters, escapes and
    // multi-byte text must survive the trip.
    const TJsonValue v = ParseJson(TJsonObjectWriter().AddText("k", text).ToString());
    EXPECT_EQ(v.Find("k")->Text(), text);
  }
}

}  // namespace
}  // namespace kelto
