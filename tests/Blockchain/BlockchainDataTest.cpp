/*
 * Tests the fixed-size block types of the chain data: hex text with an optional "0x" prefix, byte
 * images of exact length, equality over the whole image padding included, and SHA-256 of that
 * image. It also covers signatures kept right-aligned in 72 bytes, the address taken from a public
 * key, the TDateTime day count, the fee rule and the TFee image. Every refused input must end in
 * the block module's assertion failure.
 */
#include "Blockchain/BlockchainData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainReward.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"
#include "Platform/Exceptions.h"

namespace kelto {
namespace {

// Mixed-case digits, so the same value must come out of the upper, lower and as-given forms.
const std::string kDigits64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
const std::string kDigits40 = "0123456789abcdef0123456789ABCDEF01234567";

// Runs f and requires the assertion failure of the block module.
void ExpectBlockAssertion(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no failure";
  } catch (const EAssertionFailed& e) {
    // rfind with position 0 is a starts-with test on the assertion message.
    EXPECT_EQ(e.Message().rfind("Assertion failure (BlockchainData.cpp, line ", 0), 0u) << e.Message();
  }
}

TEST(BlockText, AcceptedForms) {
  const THashBlock plain = THashBlock::FromHex(kDigits64);
  EXPECT_EQ(THashBlock::FromHex("0x" + kDigits64), plain);
  EXPECT_EQ(THashBlock::FromHex(UpperCase(kDigits64)), plain);
  EXPECT_EQ(THashBlock::FromHex(LowerCase(kDigits64)), plain);
  EXPECT_EQ(plain.Data[0], 0x00);
  EXPECT_EQ(plain.Data[1], 0x11);
  EXPECT_EQ(plain.Data[15], 0xFF);
  EXPECT_EQ(plain.Data[31], 0xFF);

  // The "0x" prefix is taken off more than once, so "0x0x" is still accepted.
  const TAddressBlock twice = TAddressBlock::FromHex("0x0x" + kDigits40);
  EXPECT_EQ(twice, TAddressBlock::FromHex(kDigits40));
  // The text form is upper case and has no prefix.
  EXPECT_EQ(TAddressBlock::FromHex("0x" + LowerCase(kDigits40)).ToHex(), UpperCase(kDigits40));
}

TEST(BlockText, RefusedForms) {
  const std::string g64 = kDigits64.substr(0, 63) + "g";
  // Refused: an upper-case "0X", a prefix alone, empty text, 39 or 41 digits, a leading blank, a
  // reversed prefix, and 40 bytes of text whose last two are not hex digits.
  for (const std::string& text :
       {std::string("0X") + kDigits40, std::string("0x"), std::string(""), kDigits40.substr(0, 39),
        kDigits40 + "0", std::string(" ") + kDigits40.substr(1), std::string("x0") + kDigits40.substr(2),
        kDigits40.substr(0, 38) + "\xC3\xA9"}) {
    SCOPED_TRACE(text);
    ExpectBlockAssertion([&] { TAddressBlock::FromHex(text); });
  }
  for (const std::string& text : {kDigits64.substr(0, 63), kDigits64 + "0", g64}) {
    SCOPED_TRACE(text);
    ExpectBlockAssertion([&] { THashBlock::FromHex(text); });
  }
}

TEST(BlockBytes, ExactLengthOnly) {
  TBytes bytes(32);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const THashBlock b = THashBlock::FromBytes(bytes);
  EXPECT_EQ(b.ToBytes(), bytes);
  EXPECT_EQ(THashBlock::FromHex(b.ToHex()), b);

  // One byte short, one byte over and empty all fail, so FromBytes never pads or cuts.
  ExpectBlockAssertion([] { THashBlock::FromBytes(TBytes(31)); });
  ExpectBlockAssertion([] { THashBlock::FromBytes(TBytes(33)); });
  ExpectBlockAssertion([] { THashBlock::FromBytes({}); });
  ExpectBlockAssertion([] { TAddressBlock::FromBytes({}); });
  ExpectBlockAssertion([] { TPublicKeyBlock::FromBytes({}); });
  ExpectBlockAssertion([] { TMemBlock<TTxn>::FromBytes({}); });
  ExpectBlockAssertion([] { TMemBlock<TAccount>::FromBytes({}); });
  ExpectBlockAssertion([] { TMemBlock<TValidation>::FromBytes({}); });
  ExpectBlockAssertion([] { TMemBlock<TReward>::FromBytes({}); });
}

TEST(BlockBytes, RecordImagesConvertWithoutReordering) {
  TBytes image(336);
  // 0^0x5A = 0x5A, 1^0x5A = 0x5B and 2^0x5A = 0x58, so the text starting "5A5B58" shows the bytes
  // kept in their order. 336 bytes give 672 digits.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ 0x5A);
  const auto txn = TMemBlock<TTxn>::FromBytes(image);
  EXPECT_EQ(txn.ToBytes(), image);
  const std::string text = txn.ToHex();
  ASSERT_EQ(text.size(), 672u);
  EXPECT_EQ(text.substr(0, 6), "5A5B58");
  EXPECT_EQ(TMemBlock<TTxn>::FromHex(text), txn);
}

// Equality compares the whole image, so a change in a padding byte alone makes two records
// unequal.
TEST(BlockEquality, PaddingCounts) {
  TMemBlock<TTxn> a;
  TMemBlock<TTxn> b;
  EXPECT_EQ(a, b);
  TBytes image = b.ToBytes();
  image[121] = 1;  // padding after SenderPubKey
  b = TMemBlock<TTxn>::FromBytes(image);
  EXPECT_FALSE(a == b);
}

// Expected digests of the default blocks, given here only as fixed hex values.
TEST(BlockHash, Sha256OfTheImage) {
  EXPECT_EQ(THashBlock().Hash(),
            THashBlock::FromHex("66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925").ToBytes());
  // 20 bytes hashed, not 32.
  EXPECT_EQ(TAddressBlock().Hash(),
            THashBlock::FromHex("de47c9b27eb8d300dbb5f2c353e632c393262cf06340c4fa7f1b40c4cbd36f90").ToBytes());
}

// A 70-byte signature is placed at the end of the 72-byte field, so Data[0] and Data[1] stay 0 and
// the first signature byte is Data[2]. Hex text is always 144 digits.
TEST(SignBlock, RightAlignedBytes) {
  TBytes der(70);
  der[0] = 0x30;
  for (size_t i = 1; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i);
  const TSign s = TSign::FromBytes(der);
  EXPECT_EQ(s.Data[0], 0);
  EXPECT_EQ(s.Data[1], 0);
  EXPECT_EQ(s.Data[2], 0x30);
  EXPECT_EQ(s.ToBytes(), der);
  const std::string text = s.ToHex();
  ASSERT_EQ(text.size(), 144u);
  EXPECT_EQ(text.substr(0, 6), "000030");
  EXPECT_EQ(TSign::FromHex(text), s);

  // An empty signature equals the default one, gives no bytes back and prints as 144 zeros.
  const TSign empty = TSign::FromBytes({});
  EXPECT_EQ(empty, TSign());
  EXPECT_TRUE(empty.ToBytes().empty());
  EXPECT_EQ(empty.ToHex(), std::string(144, '0'));

  // 72 bytes fill the field, and 73 is refused.
  TBytes full(72, 0xAB);
  EXPECT_EQ(TSign::FromBytes(full).ToBytes(), full);
  ExpectBlockAssertion([] { TSign::FromBytes(TBytes(73, 0x30)); });
}

TEST(SignBlock, FromText) {
  // 140 digits are 70 bytes, so they land at Data[2] to Data[71].
  const std::string digits140 = "30" + std::string(138, 'a');
  const TSign s = TSign::FromHex(digits140);
  EXPECT_EQ(s.ToBytes().size(), 70u);
  EXPECT_EQ(s.Data[2], 0x30);
  EXPECT_EQ(s.Data[71], 0xAA);
  EXPECT_EQ(TSign::FromHex(""), TSign());

  // An odd count of 141 digits and 146 digits, which would be 73 bytes, both fail. Bad digits and
  // a "0x" prefix are refused for signatures too.
  ExpectBlockAssertion([] { TSign::FromHex(std::string(141, '1')); });
  ExpectBlockAssertion([] { TSign::FromHex(std::string(146, '1')); });
  ExpectBlockAssertion([] { TSign::FromHex("30zz"); });
  ExpectBlockAssertion([] { TSign::FromHex("0x30"); });
}

TEST(PubKeyAddress, LastTwentyBytes) {
  TPublicKeyBlock key;
  key.Data[0] = 0x04;
  // Bytes 45 to 64 become the address. Byte 44 is set to 0xEE to show it is left out.
  for (int i = 0; i < 20; ++i) key.Data[45 + i] = static_cast<uint8_t>(i + 1);
  key.Data[44] = 0xEE;
  EXPECT_EQ(TPubKeyToAddress::Address(key).ToHex(), "0102030405060708090A0B0C0D0E0F1011121314");
}

// Day 0 is 1899-12-30, so 2024-01-01 is day 45292. The second argument of LocalTimeToDateTime is
// milliseconds: 18 h, 1 s and 500 ms make (64800 + 1.5) / 86400 of a day.
TEST(DateTime, DaysSince1899) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 1;
  const TDateTime d = LocalTimeToDateTime(t, 0);
  EXPECT_EQ(d, 45292.0);
  uint8_t image[8];
  std::memcpy(image, &d, 8);
  // The in-memory image of the double must match these bytes exactly.
  const uint8_t expected[8] = {0x00, 0x00, 0x00, 0x00, 0x80, 0x1d, 0xe6, 0x40};
  EXPECT_EQ(std::memcmp(image, expected, 8), 0);

  std::tm epoch{};
  epoch.tm_year = 1899 - 1900;
  epoch.tm_mon = 11;
  epoch.tm_mday = 30;
  EXPECT_EQ(LocalTimeToDateTime(epoch, 0), 0.0);

  t.tm_hour = 18;
  t.tm_sec = 1;
  EXPECT_DOUBLE_EQ(LocalTimeToDateTime(t, 500), 45292.0 + (18 * 3600 + 1.5) / 86400.0);
}

TEST(DateTime, NowIsLocalTime) {
  const time_t before = ::time(nullptr);
  const TDateTime now = NowDateTime();
  std::tm local{};
  ::localtime_r(&before, &local);
  EXPECT_NEAR(now, LocalTimeToDateTime(local, 0), 5.0 / 86400.0);
}

// The fee is amount / 1000 rounded down and clamped to 10000 and 10000000. For example, 123456789
// gives 123456, and 10000001000 gives 10000001, which is clamped to 10000000.
TEST(FeeRule, Table) {
  const struct {
    uint64_t amount;
    uint64_t fee;
  } cases[] = {
      {0, 10000},
      {9999999, 10000},
      {10000000, 10000},
      {10000999, 10000},
      {10001000, 10001},
      {123456789, 123456},
      {9999999999, 9999999},
      {10000000000, 10000000},
      {10000000999, 10000000},
      {10000001000, 10000000},
      {UINT64_MAX, 10000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(CalculateFee(c.amount), c.fee);
  }
  // Every f in range and every remainder give f.
  for (uint64_t f : {10000ull, 10001ull, 777777ull, 9999999ull, 10000000ull})
    for (uint64_t r : {0ull, 1ull, 500ull, 999ull}) EXPECT_EQ(CalculateFee(1000 * f + r), f);
}

// A TFee built from 123 holds 123 in its first byte and zeros in its other 31.
TEST(FeeRecord, FromInteger) {
  const TFee fee(123);
  TBytes image(sizeof(TFee));
  std::memcpy(image.data(), &fee, sizeof(TFee));
  TBytes expected(32, 0);
  expected[0] = 123;
  EXPECT_EQ(image, expected);
}

}  // namespace
}  // namespace kelto
