// The key and signature routines and the phrase derivation,
// checked against an independent OpenSSL path (OpenSslRef.h) and
// against literal vectors.
#include "Crypto/Crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "Crypto/OpenSslRef.h"
#include "Crypto/WordsPool.h"
#include "Platform/Exceptions.h"

namespace kelto {
namespace {

namespace ref = testing::ref;
using ref::FromHex;
using ref::ToLowerHex;

class CryptoTest : public ::testing::Test {
 protected:
  // SetUpTestSuite runs once per test suite before its first test, so each parameterised suite
  // derived from this fixture also gets InitCrypto.
  static void SetUpTestSuite() { InitCrypto(); }
};

// A fixed 32-byte key and some data of the size of a transaction's signed part.
const TBytes kKey = FromHex("0C28FCA386C7A227600B2FE50B7CAE11EC86D3BF1FBE471BE89827E19D72AA1D");
// Byte i is (7i + 3) mod 256, so the data starts 03 0A 11 and byte 37 wraps to 06. Every signing
// test uses the same input.
TBytes Data208() {
  TBytes d(208);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 + 3);
  return d;
}

// True when LCS can be taken from another thread right now.
bool LockIsFree() {
  // The attempt runs on its own thread and is joined before free is read, so a lock held by the
  // calling thread counts as taken. A successful try is undone at once.
  std::atomic<bool> free{false};
  std::thread t([&] {
    if (LCS.try_lock()) {
      free = true;
      LCS.unlock();
    }
  });
  t.join();
  return free;
}

// ---------------------------------------------------------------- hex helpers

struct HexCase {
  const char* text;
  const char* bytesHex;  // upper case, or nullptr for EConvertError
};

// Readable parameter names for the test lists.
std::string Printable(const std::string& s) {
  // Keeps letters and digits and turns every other byte into '_', cutting at 40 characters plus a
  // trailing '_'. "12 3" prints as 12_3, and each byte of a multi-byte character becomes its own
  // '_'.
  std::string out;
  for (unsigned char ch : s) out += std::isalnum(ch) ? static_cast<char>(ch) : '_';
  return out.size() > 40 ? out.substr(0, 40) + "_" : out;
}
// gtest prints parameters through PrintTo overloads found in this namespace, so failures show
// cleaned text, not raw bytes.
void PrintTo(const HexCase& c, std::ostream* os) { *os << "\"" << Printable(c.text) << "\""; }

class HexToBytesTable : public CryptoTest, public ::testing::WithParamInterface<HexCase> {};

TEST_P(HexToBytesTable, ReadsPairsAndIgnoresAnOddLastCharacter) {
  const HexCase& c = GetParam();
  if (c.bytesHex == nullptr) {
    EXPECT_THROW(HexToBytes(c.text), EConvertError) << c.text;
  } else {
    EXPECT_EQ(BytesToHex(HexToBytes(c.text)), c.bytesHex) << c.text;
  }
}

// Characters are read in pairs, so a bad character is dropped only when it is the odd last one:
// "12z" gives 12, while "1g" and "zz" raise EConvertError.
INSTANTIATE_TEST_SUITE_P(HexTexts, HexToBytesTable,
                         ::testing::Values(HexCase{"", ""}, HexCase{"0A1b", "0A1B"}, HexCase{"abc", "AB"},
                                           HexCase{"12z", "12"}, HexCase{"a", ""}, HexCase{"FFff00", "FFFF00"},
                                           HexCase{"0123456789abcdefABCDEF", "0123456789ABCDEFABCDEF"},
                                           HexCase{"0x12", nullptr}, HexCase{"zz", nullptr}, HexCase{" 1", nullptr},
                                           HexCase{"-1", nullptr}, HexCase{"1g", nullptr}, HexCase{"12 3", nullptr},
                                           // Characters, not bytes, are paired: a two-byte last
                                           // character is ignored when it is the odd one, and
                                           // refused when a pair holds it.
                                           HexCase{"00\xC3\xA9", "00"}, HexCase{"0\xC3\xA9", nullptr},
                                           HexCase{"1234\xE2\x82\xAC", "1234"},
                                           HexCase{"12\xF0\x9F\x94\x91", nullptr}));

// The error names the first bad pair by its characters, a character of more
// than one byte (or a surrogate pair) included.
TEST_F(CryptoTest, HexToBytesNamesTheFirstBadPair) {
  // Each row pairs an input with the quoted pair that the message must name; "12zz" accepts 12 and
  // stops at zz.
  const std::pair<std::string, std::string> cases[] = {
      {"0x12", "'0x'"},
      {"12zz", "'zz'"},
      {"1234 5", "' 5'"},
      {"0\xC3\xA9", "'0\xC3\xA9'"},
      {"12\xF0\x9F\x94\x91", "'\xF0\x9F\x94\x91'"},
  };
  for (const auto& [text, pair] : cases) {
    SCOPED_TRACE(text);
    try {
      HexToBytes(text);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), pair + " is not a valid hexadecimal value");
    }
  }
}

TEST_F(CryptoTest, AnAddressIsTheLastTwentyBytesOfTheUncompressedKey) {
  // Byte i is 0xA0 + i, so the last twenty bytes are indices 45 to 64 and start CD CE, which is
  // why the text begins 0xcdce.
  TBytes key(65);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  const auto address = KeyAddress(key);
  EXPECT_EQ(TBytes(address.begin(), address.end()), TBytes(key.begin() + 45, key.end()));
  EXPECT_EQ(KeyAddressText(key), "0x" + LowerCase(BytesToHex(TBytes(key.begin() + 45, key.end()))));
  EXPECT_EQ(KeyAddressText(key).substr(0, 6), "0xcdce");
  // Only the 65-byte form has an address: a compressed key or a cut one has none.
  for (const size_t size : {0, 20, 33, 64, 66}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(KeyAddress(TBytes(size, 4)), ERangeError);
    EXPECT_THROW(KeyAddressText(TBytes(size, 4)), ERangeError);
  }
}

TEST_F(CryptoTest, BytesToHexWritesUpperCase) {
  // Each byte becomes two upper-case digits with its leading zero kept, and no bytes give the
  // empty string.
  EXPECT_EQ(BytesToHex({0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(BytesToHex({}), "");
  EXPECT_EQ(BytesToHex({0x00, 0x01, 0xab}), "0001AB");
}

// ------------------------------------------------------------ RestorePublicKey

struct RestoreCase {
  std::string priv;
  std::string pub;  // "" for false
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << "\"" << Printable(c.priv) << "\""; }

class RestoreTable : public CryptoTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTable, GivesTheLowerCaseUncompressedKeyOrFalse) {
  const RestoreCase& c = GetParam();
  // It starts non-empty, so a failing row shows the output was overwritten with the empty string,
  // not left alone.
  std::string pub = "left over";
  EXPECT_EQ(RestorePublicKey(c.priv, pub), !c.pub.empty()) << c.priv;
  EXPECT_EQ(pub, c.pub) << c.priv;
  // The same key as bytes gives the same key as bytes.
  TBytes priv;
  // Texts HexToBytes refuses, such as 0x01, have no byte form, so only the text check applies to
  // them.
  try {
    priv = HexToBytes(c.priv);
  } catch (const EConvertError&) {
    return;
  }
  // Also starts non-empty: on failure it must come back empty, since empty bytes print as the
  // empty string that failing rows expect.
  TBytes pubBytes = {1, 2, 3};
  EXPECT_EQ(RestorePublicKeyBytes(priv, pubBytes), !c.pub.empty()) << c.priv;
  EXPECT_EQ(LowerCase(BytesToHex(pubBytes)), c.pub) << c.priv;
}

std::vector<RestoreCase> RestoreCases() {
  // g is the expected lower-case public key of private key 1, and n is the order text; later rows
  // derive their keys from these.
  const std::string g = ref::kGeneratorHex;
  const std::string n = ref::kOrderHex;
  // The loop pads 01 with 0 to 62 zeros, two at a time, so every even length from 2 to 64 digits
  // gives g.
  std::vector<RestoreCase> cases;
  // Key 1 as every even number of digits, both cases.
  for (int zeros = 0; zeros <= 62; zeros += 2) cases.push_back({std::string(zeros, '0') + "01", g});
  cases.push_back({"0000000000000000000000000000000000000000000000000000000000000001", g});
  cases.push_back({std::string(80, '0') + "01", g});  // leading zero bytes beyond 32 never change d
  cases.push_back({"001", ""});                       // the odd digit is dropped: "00" is 0
  cases.push_back({"010", g});                        // the odd digit is dropped: "01" is 1
  cases.push_back({"0102", ToLowerHex(ref::PublicKey({0x01, 0x02}))});
  cases.push_back({"01023", ToLowerHex(ref::PublicKey({0x01, 0x02}))});  // odd digit dropped
  cases.push_back({"01\xC3\xA9", g});  // the odd last character is dropped whatever it is
  // 63 digits: the key of the first 62.
  const std::string k64 = ToLowerHex(kKey);
  // Of the 63 digits the odd last one is dropped, leaving 62 digits, 31 bytes, whose key is the
  // expected one.
  cases.push_back({k64.substr(0, 63), ToLowerHex(ref::PublicKey(FromHex(k64.substr(0, 62))))});
  // Upper and lower case give the same result.
  cases.push_back({k64, ToLowerHex(ref::PublicKey(kKey))});
  cases.push_back({BytesToHex(kKey), ToLowerHex(ref::PublicKey(kKey))});
  // N - 1 is the last key; its top byte is above 80.
  const std::string nMinus1 = n.substr(0, 63) + "0";
  cases.push_back({nMinus1, ToLowerHex(ref::PublicKey(FromHex(nMinus1)))});
  // Failures.
  cases.push_back({"", ""});
  cases.push_back({"0", ""});
  cases.push_back({"00", ""});
  cases.push_back({std::string(64, '0'), ""});
  cases.push_back({n, ""});
  cases.push_back({LowerCase(n), ""});
  cases.push_back({n.substr(0, 63) + "2", ""});   // N + 1
  cases.push_back({std::string(64, 'F'), ""});    // 2^256 - 1
  cases.push_back({"01" + k64, ""});              // 33 significant bytes
  cases.push_back({"0x01", ""});
  cases.push_back({"zz01", ""});
  cases.push_back({"01 2", ""});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(PrivateKeyTexts, RestoreTable, ::testing::ValuesIn(RestoreCases()));

// --------------------------------------------------------- signing, verifying

TEST_F(CryptoTest, SignaturesAreRandomisedDerAndVerifyIndependently) {
  // Forty signatures of the same data are each checked for shape, verified by OpenSSL with the
  // uncompressed and the compressed key and by ECDSACheckBytesSign, then collected to show that
  // none repeats.
  const TBytes data = Data208();
  const TBytes pub = ref::PublicKey(kKey);
  std::set<TBytes> seen;
  for (int i = 0; i < 40; ++i) {
    const TBytes sig = ECDSASignBytes(data, kKey);
    ASSERT_FALSE(sig.empty());
    // Two 33-byte INTEGERs with their headers inside a SEQUENCE make 2 + 35 + 35 = 72 bytes.
    // One-byte r and s make the smallest, 8.
    EXPECT_LE(sig.size(), 72u);
    EXPECT_GE(sig.size(), 8u);
    EXPECT_EQ(sig[0], 0x30);
    EXPECT_TRUE(ref::Verify(data, sig, pub)) << BytesToHex(sig);
    EXPECT_TRUE(ref::Verify(data, sig, ref::Compressed(pub)));
    EXPECT_TRUE(ECDSACheckBytesSign(data, sig, pub));
    seen.insert(sig);
  }
  EXPECT_EQ(seen.size(), 40u);  // two signatures of the same bytes differ
}

TEST_F(CryptoTest, EmptyDataIsSignedAsNoBytes) {
  // Signing no bytes still gives a signature, and it verifies only against empty data, not against
  // a single zero byte.
  const TBytes sig = ECDSASignBytes({}, kKey);
  ASSERT_FALSE(sig.empty());
  EXPECT_TRUE(ref::Verify({}, sig, ref::PublicKey(kKey)));
  EXPECT_TRUE(ECDSACheckBytesSign({}, sig, ref::PublicKey(kKey)));
  EXPECT_FALSE(ECDSACheckBytesSign({0}, sig, ref::PublicKey(kKey)));
}

TEST_F(CryptoTest, SignaturesMadeElsewhereVerifyInEitherHalfOfS) {
  const TBytes data = Data208();
  const TBytes pub = ref::PublicKey(kKey);
  // ref::Sign does not restrict s, so over 40 tries both halves should occur. Each signature and
  // its mirror with s replaced by N - s must pass.
  int high = 0, low = 0;
  for (int i = 0; i < 40; ++i) {
    const TBytes sig = ref::Sign(data, kKey);
    const ref::RS rs = ref::ParseDer(sig);
    (ref::IsHighS(rs.s) ? high : low)++;
    EXPECT_TRUE(ECDSACheckBytesSign(data, sig, pub)) << BytesToHex(sig);
    // The same signature with s replaced by N - s.
    const TBytes flipped = ref::MakeDer(rs.r, ref::OrderMinus(rs.s));
    EXPECT_TRUE(ref::Verify(data, flipped, pub));
    EXPECT_TRUE(ECDSACheckBytesSign(data, flipped, pub)) << BytesToHex(flipped);
  }
  // Both counters above zero show that the loop really covered high and low s.
  EXPECT_GT(high, 0);
  EXPECT_GT(low, 0);
}

// Keys are read as big-endian numbers with leading zero bytes dropped, so {00, 00, 05} signs as 5
// and the 33-byte form of kKey signs as kKey.
TEST_F(CryptoTest, KeysOfAnyByteLengthSign) {
  const TBytes data = Data208();
  struct KeyCase {
    TBytes key;
    TBytes d;  // the value it stands for
  };
  const TBytes top = FromHex("F1" + std::string(62, '3'));  // first byte 80 or more
  const std::vector<KeyCase> keys = {
      {{0x05}, {0x05}},
      {{0x00, 0x00, 0x05}, {0x05}},
      {FromHex("00" + ToLowerHex(kKey)), kKey},  // 33 bytes with a leading zero
      {TBytes(40, 0), {}},
      {top, top},
  };
  for (const auto& k : keys) {
    // Forty zero bytes stand for zero, which is not a key; the row is skipped here and refused in
    // the next test.
    if (k.d.empty()) continue;
    const TBytes sig = ECDSASignBytes(data, k.key);
    ASSERT_FALSE(sig.empty()) << BytesToHex(k.key);
    EXPECT_TRUE(ref::Verify(data, sig, ref::PublicKey(k.d))) << BytesToHex(k.key);
  }
}

TEST_F(CryptoTest, KeysOutsideTheRangeGiveAnEmptySignature) {
  const TBytes data = Data208();
  const TBytes n = FromHex(ref::kOrderHex);
  // N + 1 is made by adding one to the last byte of N.
  TBytes nPlus1 = n;
  nPlus1.back()++;
  // Empty, zero in three widths, N, N + 1, 2^256 - 1 and a key with 33 significant bytes test both
  // ends of the range 1 to N - 1.
  const std::vector<TBytes> bad = {{}, {0}, TBytes(32, 0), TBytes(40, 0), n, nPlus1, TBytes(32, 0xFF),
                                   FromHex("01" + ToLowerHex(kKey))};
  for (const TBytes& key : bad) {
    EXPECT_TRUE(ECDSASignBytes(data, key).empty()) << BytesToHex(key);
    std::string sign = "left over";
    // The text form gets the same bad keys and must overwrite the output with the empty string.
    ECDSASignText("abc", key, sign);
    EXPECT_EQ(sign, "") << BytesToHex(key);
  }
  // Failed signing must not leave the lock held.
  EXPECT_TRUE(LockIsFree());
}

// name labels the test instance, check builds one altered input from a valid data, signature and
// key triple, and expected is the verdict it must give.
struct VerifyCase {
  const char* name;
  std::function<bool(const TBytes& data, const TBytes& sig, const TBytes& pub)> check;
  bool expected;
};

// Toggles one bit of its own copy: bit 7 of Data208's byte 0 turns 03 into 83.
TBytes WithFlippedBit(TBytes b, size_t byte, int bit) {
  b[byte] ^= static_cast<uint8_t>(1 << bit);
  return b;
}

std::vector<VerifyCase> VerifyCases() {
  // Copies its three inputs, so the cases below can pass temporaries or altered values.
  auto check = [](TBytes d, TBytes s, TBytes p) { return ECDSACheckBytesSign(d, s, p); };
  return {
      {"valid", [=](auto& d, auto& s, auto& p) { return check(d, s, p); }, true},
      {"s replaced by N - s",
       [=](auto& d, auto& s, auto& p) {
         const ref::RS rs = ref::ParseDer(s);
         return check(d, ref::MakeDer(rs.r, ref::OrderMinus(rs.s)), p);
       },
       true},
      {"compressed key", [=](auto& d, auto& s, auto& p) { return check(d, s, ref::Compressed(p)); }, true},
      {"hybrid key", [=](auto& d, auto& s, auto& p) { return check(d, s, ref::Hybrid(p)); }, true},
      {"hybrid key, wrong parity", [=](auto& d, auto& s, auto& p) { return check(d, s, ref::Hybrid(p, false)); },
       false},
      {"first data bit changed", [=](auto& d, auto& s, auto& p) { return check(WithFlippedBit(d, 0, 7), s, p); },
       false},
      {"last data bit changed", [=](auto& d, auto& s, auto& p) { return check(WithFlippedBit(d, 207, 0), s, p); },
       false},
      {"byte appended to data",
       [=](auto& d, auto& s, auto& p) {
         TBytes d2 = d;
         d2.push_back(0);
         return check(d2, s, p);
       },
       false},
      {"byte appended to signature",
       [=](auto& d, auto& s, auto& p) {
         TBytes s2 = s;
         s2.push_back(0);
         return check(d, s2, p);
       },
       false},
      {"signature cut short", [=](auto& d, auto& s, auto& p) { return check(d, TBytes(s.begin(), s.end() - 1), p); },
       false},
      {"empty signature", [=](auto& d, auto&, auto& p) { return check(d, {}, p); }, false},
      {"signature bit changed", [=](auto& d, auto& s, auto& p) { return check(d, WithFlippedBit(s, s.size() - 1, 0), p); },
       false},
      {"long-form sequence length",
       [=](auto& d, auto& s, auto& p) {
         // Writes the same SEQUENCE length in the long form 81 xx. The value is unchanged but the
         // encoding is not minimal DER, so it must be refused.
         TBytes s2{0x30, 0x81, s[1]};
         s2.insert(s2.end(), s.begin() + 2, s.end());
         return check(d, s2, p);
       },
       false},
      {"padded r",
       [=](auto& d, auto& s, auto& p) {
         const ref::RS rs = ref::ParseDer(s);
         // Two extra zero bytes before r keep its value but make the INTEGER encoding not minimal.
         TBytes r{0x00, 0x00};
         r.insert(r.end(), rs.r.begin(), rs.r.end());
         // Build with a raw padded INTEGER.
         TBytes body{0x02, static_cast<uint8_t>(r.size())};
         body.insert(body.end(), r.begin(), r.end());
         const TBytes sInt = ref::DerInt(rs.s);
         body.insert(body.end(), sInt.begin(), sInt.end());
         TBytes s2{0x30, static_cast<uint8_t>(body.size())};
         s2.insert(s2.end(), body.begin(), body.end());
         return check(d, s2, p);
       },
       false},
      {"r = 0",
       [=](auto& d, auto& s, auto& p) { return check(d, ref::MakeDer({}, ref::ParseDer(s).s), p); }, false},
      {"s = N + s",
       [=](auto& d, auto& s, auto& p) {
         const ref::RS rs = ref::ParseDer(s);
         // r and s + N do not fit: s + N >= N is refused.
         TBytes sn = FromHex(ref::kOrderHex);
         // s is right-aligned in 32 bytes so that it can be added to the 32-byte N byte by byte.
         TBytes sv(32, 0);
         std::copy(rs.s.begin(), rs.s.end(), sv.end() - static_cast<long>(rs.s.size()));
         unsigned carry = 0;
         TBytes sum(32);
         // Big-endian addition from the last byte: 0xF0 + 0x20 + 0 stores 0x10 and carries 1 into
         // the byte before it.
         for (int i = 31; i >= 0; --i) {
           const unsigned v = sn[static_cast<size_t>(i)] + sv[static_cast<size_t>(i)] + carry;
           sum[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
           carry = v >> 8;
         }
         // A carry out of the top byte becomes a leading 01, so the sum can be 33 bytes.
         if (carry) sum.insert(sum.begin(), 1);
         return check(d, ref::MakeDer(rs.r, sum), p);
       },
       false},
      {"garbage signature", [=](auto& d, auto&, auto& p) { return check(d, TBytes(70, 0x30), p); }, false},
      {"64-byte key (no type byte)",
       [=](auto& d, auto& s, auto& p) { return check(d, s, TBytes(p.begin() + 1, p.end())); }, false},
      {"type byte 05",
       [=](auto& d, auto& s, auto& p) {
         TBytes p2 = p;
         // Only the type byte changes; the rest of the key stays a valid point.
         p2[0] = 0x05;
         return check(d, s, p2);
       },
       false},
      {"type 02 with 65 bytes",
       [=](auto& d, auto& s, auto& p) {
         TBytes p2 = p;
         // In SEC 1 encoding, type 02 marks a 33-byte compressed key, so a 65-byte body with it
         // must be refused.
         p2[0] = 0x02;
         return check(d, s, p2);
       },
       false},
      {"type 04 with 33 bytes",
       [=](auto& d, auto& s, auto& p) {
         TBytes p2 = ref::Compressed(p);
         // Type 04 marks a 65-byte uncompressed key, so a 33-byte body with it must be refused.
         p2[0] = 0x04;
         return check(d, s, p2);
       },
       false},
      {"point off the curve", [=](auto& d, auto& s, auto& p) { return check(d, s, WithFlippedBit(p, 64, 1)); },
       false},
      {"point at infinity", [=](auto& d, auto& s, auto&) { return check(d, s, {0x00}); }, false},
      {"empty key", [=](auto& d, auto& s, auto&) { return check(d, s, {}); }, false},
      {"another key", [=](auto& d, auto& s, auto&) { return check(d, s, ref::PublicKey({0x05})); }, false},
  };
}

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << Printable(c.name); }

class VerifyTable : public CryptoTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyTable, AnswersTheCaseAndNeverRaises) {
  const VerifyCase& c = GetParam();
  const TBytes data = Data208();
  const TBytes pub = ref::PublicKey(kKey);
  // Both our own signatures and OpenSSL's (either half of s).
  for (int i = 0; i < 6; ++i) {
    // Even i takes OpenSSL's signature and odd i takes ECDSASignBytes, three of each.
    const TBytes sig = i % 2 ? ECDSASignBytes(data, kKey) : ref::Sign(data, kKey);
    // Preset to the wrong answer, so an exception, which leaves it unchanged, also fails the
    // equality check.
    bool result = !c.expected;
    EXPECT_NO_THROW(result = c.check(data, sig, pub)) << c.name;
    EXPECT_EQ(result, c.expected) << c.name << " " << BytesToHex(sig);
  }
  // No verification path may leave the lock held.
  EXPECT_TRUE(LockIsFree());
}

INSTANTIATE_TEST_SUITE_P(Signatures, VerifyTable, ::testing::ValuesIn(VerifyCases()),
                         [](const auto& info) {
                           std::string n;
                           // Test names allow only letters, digits and '_', so "s = N + s" becomes
                           // s___N___s.
                           for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// ------------------------------------------------------------------ text forms

TEST_F(CryptoTest, TextSignaturesAreUpperCaseHexOverOneBytePerCharacter) {
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC";  // "café €": é is one byte E9, € is '?'
  const TBytes bytes = {'c', 'a', 'f', 0xE9, ' ', '?'};
  std::string sign = "left over";
  ECDSASignText(text, kKey, sign);
  ASSERT_FALSE(sign.empty());
  // At most 72 signature bytes give at most 144 hex digits.
  EXPECT_LE(sign.size(), 144u);
  EXPECT_EQ(sign, UpperCase(sign));
  const TBytes sig = HexToBytes(sign);
  EXPECT_TRUE(ref::Verify(bytes, sig, ref::PublicKey(kKey)));
  EXPECT_TRUE(ECDSACheckBytesSign(bytes, sig, ref::PublicKey(kKey)));
  EXPECT_TRUE(ECDSACheckTextSign(text, sign, ref::PublicKey(kKey)));
  EXPECT_TRUE(ECDSACheckTextSign(text, LowerCase(sign), ref::PublicKey(kKey)));
  EXPECT_TRUE(ECDSACheckTextSign(text, sign + "z", ref::PublicKey(kKey)));  // odd last character ignored
  // Two more digits add a whole byte, which the byte-level check also refuses.
  EXPECT_FALSE(ECDSACheckTextSign(text, sign + "00", ref::PublicKey(kKey)));
  // Unreadable hex makes the check return false instead of raising.
  EXPECT_FALSE(ECDSACheckTextSign(text, "zz" + sign.substr(2), ref::PublicKey(kKey)));
  EXPECT_FALSE(ECDSACheckTextSign(text, "0x" + sign, ref::PublicKey(kKey)));
  EXPECT_FALSE(ECDSACheckTextSign(text, "", ref::PublicKey(kKey)));
  EXPECT_FALSE(ECDSACheckTextSign(text + " ", sign, ref::PublicKey(kKey)));
  // An empty key gives false, not an exception.
  EXPECT_FALSE(ECDSACheckTextSign(text, sign, {}));
  EXPECT_TRUE(LockIsFree());
}

// --------------------------------------------------------------------- phrases

struct PhraseVector {
  std::string phrase;
  // Compared with the pass count of ref::DerivePhrase.
  int passes;
  const char* priv;
  const char* pub;      // nullptr when only the address is pinned
  const char* address;
  const char* secondText;  // the text of pass 2, or nullptr
};

const std::vector<PhraseVector>& PhraseVectors() {
  // A function-local static is built once on first use, so the threads in
  // RoutinesRunFromManyThreadsAtOnce share one table.
  static const std::vector<PhraseVector> v = {
      {"", 2, "7938a16007550fdcdab3c3fa10c9cada4673f13265e88c83c3110981a67d72d5",
       "045d2027212de4821e4743a3d41f57add0a57c689857cfe129c058eeb1b18213a1ef031e40cee7f600e796383be967b073ff6dcac9ec53c85eb408627dd7d4bb69",
       "0xe967b073ff6dcac9ec53c85eb408627dd7d4bb69",
       "-12804752987762098394035772686106585063470084017442529046078187006797464553387"},
      {"abandon ability able about above absent absorb abstract absurd abuse access accident", 1,
       "68c6ab3eba220da70c0fc012ba5f1b6107a8b5a24a4a7b7354984d6e7aa2137b",
       "0438631e0b9e4e42f0d1ac92db82d9a7176bdfb684ae5b403c8bc23ba14a92a0ae9f2410170a54c328f1696f107e9dae211425882f5dea7e89bfd17a6101537abf",
       "0x7e9dae211425882f5dea7e89bfd17a6101537abf", nullptr},
      {"Abandon ability able about above absent absorb abstract absurd abuse access accident", 2,
       "228ee0a693252b78c34ca40197dd8f9d8e01bf159ffebb39b29b50d20330d371",
       "048050ab3cd7b16787d41b8478070a14902783f97794a809f30bcbf4655eba101a393900b4fd395b03c91d990801f9f27f00011ed8cf7eb2d479ed79ebfd2949d8",
       "0x01f9f27f00011ed8cf7eb2d479ed79ebfd2949d8",
       "-35731897220078676580101603668843980899557267385640522885529790739155799240356"},
      {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo", 1,
       "2eddd9be2819b7646737bd3db0d7598d7f975cd7729697f8159dc18f35df1e72", nullptr,
       "0xb0ee0e37f460daba0788f64fe82e37072a0614c9", nullptr},
      // The first digest is positive but its weight is only 59: refused by the
      // weight test alone, so pass 2 hashes its decimal text without a sign.
      {"w103140", 2, "648d6dd7f39fdaf8c8d178267e71f7a6935d6674cd5977d5009c8303472bb05c",
       "047dc9b6ed08257347c37241173881ce3cff1c8d510e1d850ad163f44e6d76c80cfeb7b1aa8d93c97de0dedb8a09e1552c9a5b5123bac4e7ae3dc044cea41c6395",
       "0x09e1552c9a5b5123bac4e7ae3dc044cea41c6395",
       "29740027560792173550665078818287130879592274954390180988481837935362921480195"},
  };
  return v;
}

void PrintTo(const PhraseVector& v, std::ostream* os) { *os << "\"" << Printable(v.phrase) << "\""; }

class PhraseVectorTable : public CryptoTest, public ::testing::WithParamInterface<PhraseVector> {};

TEST_P(PhraseVectorTable, GivesThePinnedKeys) {
  const PhraseVector& v = GetParam();
  IAsymmetricCipherKeyPair kp;
  GenECDSAKeysOnPhrase(v.phrase, kp);
  ASSERT_TRUE(kp);
  EXPECT_EQ(ToLowerHex(kp->PrivateKey), v.priv);
  const std::string pub = ToLowerHex(kp->PublicKey);
  if (v.pub) {
    EXPECT_EQ(pub, v.pub);
  }
  // The address is the last 40 hex digits, 20 bytes, of the lower-case public key.
  EXPECT_EQ("0x" + pub.substr(pub.size() - 40), v.address);
  EXPECT_EQ(KeyAddressText(kp->PublicKey), v.address);
  // The independent derivation agrees, pass by pass.
  const ref::PhraseKey r = ref::DerivePhrase(v.phrase);
  EXPECT_EQ(r.passes, v.passes);
  if (v.secondText) {
    ASSERT_GE(r.texts.size(), 2u);
    EXPECT_EQ(r.texts[1], v.secondText);
  }
  EXPECT_EQ(ToLowerHex(r.priv), v.priv);
  EXPECT_EQ(ToLowerHex(r.pub), pub);
}

INSTANTIATE_TEST_SUITE_P(KnownPhrases, PhraseVectorTable, ::testing::ValuesIn(PhraseVectors()));

TEST_F(CryptoTest, EveryPhraseGivesTheIndependentlyDerivedKeys) {
  std::vector<std::string> phrases = {
      " ", "  ", "a", "abandon", "abandon ", " abandon", "abandon  ability", "caf\xC3\xA9",
      "\xE2\x82\xAC\xF0\x9F\x94\x91", std::string(1000, 'x'), std::string("nul\0inside", 10),
      "abandon ability able about above absent absorb abstract absurd abuse access accident ",
      "abandon ability able about above absent absorb abstract absurd abuse access  accident",
      "ABANDON ABILITY ABLE ABOUT ABOVE ABSENT ABSORB ABSTRACT ABSURD ABUSE ACCESS ACCIDENT"};
  // Sixty generated seed phrases join the hand-written cases: lone and doubled spaces, case
  // changes, multi-byte characters, an embedded NUL and 1000 characters.
  for (int i = 0; i < 60; ++i) phrases.push_back(GenSeedPhrase());
  int multiPass = 0;
  std::set<std::string> keys;
  for (const std::string& p : phrases) {
    IAsymmetricCipherKeyPair kp;
    GenECDSAKeysOnPhrase(p, kp);
    ASSERT_TRUE(kp);
    ASSERT_EQ(kp->PrivateKey.size(), 32u);
    ASSERT_EQ(kp->PublicKey.size(), 65u);
    EXPECT_LT(kp->PrivateKey[0], 0x80) << p;  // d < 2^255
    const ref::PhraseKey r = ref::DerivePhrase(p);
    EXPECT_EQ(kp->PrivateKey, r.priv) << p;
    EXPECT_EQ(kp->PublicKey, r.pub) << p;
    // Counts the phrases that needed more than one pass, so the multi-pass path is shown to run.
    if (r.passes > 1) ++multiPass;
    keys.insert(ToLowerHex(kp->PrivateKey));
    // Deterministic.
    IAsymmetricCipherKeyPair again;
    GenECDSAKeysOnPhrase(p, again);
    EXPECT_EQ(again->PrivateKey, kp->PrivateKey);
    // RestorePublicKey of the private key gives the public key.
    std::string pub;
    ASSERT_TRUE(RestorePublicKey(ToLowerHex(kp->PrivateKey), pub));
    EXPECT_EQ(pub, ToLowerHex(kp->PublicKey));
  }
  EXPECT_GT(multiPass, 0);
  // Each phrase must give its own key; a repeated generated phrase would also fail here, since the
  // set would be smaller than the list.
  EXPECT_EQ(keys.size(), phrases.size());  // unrelated keys for every variant
}

TEST_F(CryptoTest, ThePhraseKeySignsAndVerifies) {
  IAsymmetricCipherKeyPair kp;
  GenECDSAKeysOnPhrase("zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo", kp);
  const TBytes data = Data208();
  const TBytes sig = ECDSASignBytes(data, kp->PrivateKey);
  EXPECT_TRUE(ECDSACheckBytesSign(data, sig, kp->PublicKey));
  EXPECT_TRUE(ref::Verify(data, sig, kp->PublicKey));
}

TEST_F(CryptoTest, OutputsNeverKeepTheCallersValue) {
  // kp starts out sharing an existing pair. The call must replace the pointer instead of writing
  // into that pair.
  IAsymmetricCipherKeyPair old = std::make_shared<TKeyPair>();
  IAsymmetricCipherKeyPair kp = old;
  GenECDSAKeysOnPhrase("x", kp);
  ASSERT_TRUE(kp);
  EXPECT_NE(kp, old);
  EXPECT_EQ(kp->PrivateKey, ref::DerivePhrase("x").priv);
  std::string pub = "old";
  // A failure clears the output text instead of leaving "old" in it.
  EXPECT_FALSE(RestorePublicKey("zz", pub));
  EXPECT_EQ(pub, "");
}

// --------------------------------------------------------------- the lock

TEST_F(CryptoTest, TheLockExcludesOtherThreadsAndIsFreeAfterFailures) {
  {
    // While this thread holds LCS, the helper thread must find it taken.
    MutexLock outer(LCS);
    EXPECT_FALSE(LockIsFree());
  }
  EXPECT_TRUE(LockIsFree());
  // LCS is plain: the routines run with it free, and leave it free on every way out.
  std::string pub;
  // Success and failure of each routine below must both end with a free lock.
  EXPECT_TRUE(RestorePublicKey("01", pub));
  EXPECT_FALSE(RestorePublicKey("zz", pub));
  EXPECT_TRUE(ECDSASignBytes({1}, {}).empty());
  EXPECT_FALSE(ECDSACheckBytesSign({1}, {}, {}));
  EXPECT_TRUE(LockIsFree());
  EXPECT_FALSE(ECDSACheckTextSign("a", "zz", {0x04}));
  EXPECT_TRUE(LockIsFree());
}

TEST_F(CryptoTest, RoutinesRunFromManyThreadsAtOnce) {
  const TBytes data = Data208();
  const TBytes pub = ref::PublicKey(kKey);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const TBytes sig = ECDSASignBytes(data, kKey);
        if (!ECDSACheckBytesSign(data, sig, pub)) ++failures;
        // Each thread flips a different bit of byte 3 (t % 8 runs 0 to 7), and that altered data
        // must not verify.
        if (ECDSACheckBytesSign(WithFlippedBit(data, 3, t % 8), sig, pub)) ++failures;
        std::string p;
        if (!RestorePublicKey("01", p) || p != ref::kGeneratorHex) ++failures;
        IAsymmetricCipherKeyPair kp;
        GenECDSAKeysOnPhrase("", kp);
        // Row 0 is the empty phrase, so each thread's derivation must match its pinned private
        // key.
        if (ToLowerHex(kp->PrivateKey) != PhraseVectors()[0].priv) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // All eight threads add to the one atomic counter, so a single failure anywhere makes it
  // non-zero.
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(LockIsFree());
}

TEST_F(CryptoTest, ConstantsNameTheScheme) {
  // Pins the curve and algorithm names that the library exposes.
  EXPECT_EQ(CurveName, "secp256k1");
  EXPECT_EQ(SigningAlgo, "SHA-1withECDSA");
}

}  // namespace
}  // namespace kelto
