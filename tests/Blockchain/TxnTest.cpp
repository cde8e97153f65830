// Building, signing and validating transactions. Records are decoded with
// offsets written from the layout tables, and signatures are checked with
// OpenSSL, independently of the node's own key routines.
#include "Blockchain/BlockchainTxn.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainStartup.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"

namespace kelto {
namespace {

// The chain data's "none": no latest transaction and no account.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// Fixed private keys in hex, so addresses, account ids and public keys are the same on every run.
const std::string kSenderKey = "E5C1D6A2B3F40718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90";
const std::string kValidatorKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff1";

// --- independent helpers -----------------------------------------------------

uint64_t U64At(const TBytes& b, size_t off) {
  uint64_t v = 0;
  // Reads eight bytes at off, least significant first.
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[off + i]) << (8 * i);
  return v;
}
// Reads eight bytes and keeps the low four, so off + 8 must stay inside the image. For example,
// U32At(b, 192) reads 192..199.
uint32_t U32At(const TBytes& b, size_t off) { return static_cast<uint32_t>(U64At(b, off) & 0xFFFFFFFFu); }
double DoubleAt(const TBytes& b, size_t off) {
  double d;
  // memcpy reads the double without alignment or aliasing concerns.
  std::memcpy(&d, b.data() + off, 8);
  return d;
}
TBytes Slice(const TBytes& b, size_t off, size_t n) { return TBytes(b.begin() + off, b.begin() + off + n); }

// The uncompressed public key of a private key, by OpenSSL.
TBytes OpenSslPublicKey(const std::string& privHex) {
  // Computes the public point as the private scalar times the secp256k1 generator, independently
  // of the node's key code.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  BIGNUM* d = nullptr;
  BN_hex2bn(&d, privHex.c_str());
  EC_POINT* q = EC_POINT_new(group);
  EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr);
  TBytes out(65);
  // The uncompressed form is 65 bytes: a 0x04 prefix, then X and Y at 32 bytes each.
  EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  EC_POINT_free(q);
  BN_free(d);
  EC_GROUP_free(group);
  return out;
}

// ECDSA over SHA-1 with a SEC 1 public key, by OpenSSL.
bool OpenSslVerify(const TBytes& data, const TBytes& der, const TBytes& pub) {
  // The group name must be a writable char buffer; a length of 0 lets OpenSSL take it up to the
  // terminating zero.
  char group[] = "secp256k1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub.data()), pub.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  // Builds an EC public key object from the group name and the raw key bytes; the data must be
  // initialised before the key is made.
  bool ok = EVP_PKEY_fromdata_init(pctx) == 1 && EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(pctx);
  // When the key cannot be built, the result is false, so the caller's expectation fails instead
  // of crashing.
  if (!ok) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Hashes data with SHA-1 and checks the DER signature against it; the result is true only when
  // both calls return 1.
  ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, pkey) == 1 &&
       EVP_DigestVerify(md, der.data(), der.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

// The DER signature right-aligned in the 72 bytes at off: the bytes before it are zero.
TBytes SignatureAt(const TBytes& b, size_t off) {
  // Skips the leading zero bytes of the 72-byte slot. A DER signature starts with 0x30, so the
  // scan stops at its first byte. For example, a 70-byte signature at 208 starts at 210.
  size_t first = off;
  while (first < off + 72 && b[first] == 0) ++first;
  return TBytes(b.begin() + first, b.begin() + off + 72);
}

template <typename E>
void ExpectThrow(const std::function<void()>& f, const std::string& messagePrefix = "") {
  try {
    f();
    // Reached only when f returns normally.
    ADD_FAILURE() << "no failure";
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()).rfind(messagePrefix, 0), 0u) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other failure: " << e.what();
  }
}

TAddressBlock AddressOfKey(const std::string& privHex) {
  // The test's address for a key is the last 20 bytes of its 65-byte uncompressed public key,
  // which start at 45.
  const TBytes pub = OpenSslPublicKey(privHex);
  return TAddressBlock::FromBytes(Slice(pub, 45, 20));
}

TAddressBlock Addr(uint8_t tag) {
  TAddressBlock a;
  // Every byte holds the tag, so tags give distinct, recognisable addresses.
  a.Data.fill(tag);
  return a;
}

// A program folder of its own; address.db holds: 0 other, 1 sender, 2 validator, 3 sender again.
class TxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own program folder, so the account and chain files start fresh.
    SetProgramPath((dir.Path() + "kelto").c_str());
    InitChainData();
    // Account ids are record positions: 0 other, 1 sender, 2 validator, 3 sender again. The
    // duplicate at 3 checks that the first match wins.
    for (const TAddressBlock& a : {Addr(0x77), sender, validator, sender}) {
      TMemBlock<TAccount> acc;
      // kNone marks an account with no latest transaction.
      acc.Data.TxId = kNone;
      acc.Data.Address = a;
      acc.SaveToFile(TAccount::Filename);
    }
  }

  testing::TTempFolder dir;
  const TAddressBlock sender = AddressOfKey(kSenderKey);
  const TAddressBlock validator = AddressOfKey(kValidatorKey);
  const THashBlock senderKey = THashBlock::FromHex(kSenderKey);
};

TEST_F(TxnTest, BuiltTransactionDecodesIndependently) {
  // A receiver unknown to the account file and the cache.
  const TAddressBlock receiver = Addr(0x5C);
  const TDateTime before = NowDateTime();
  // A fee argument of kNone asks for a computed fee. The expected 123456 below equals 123456789 /
  // 1000 rounded down.
  const auto tx = CreateTx(sender, receiver, 123456789, kNone, txSend, 0, senderKey, true);
  const TDateTime after = NowDateTime();
  const TBytes b = tx.ToBytes();
  ASSERT_EQ(b.size(), 336u);

  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(U32At(b, 4), 0u);
  EXPECT_EQ(U64At(b, 8), 123456789u);
  EXPECT_EQ(Slice(b, 16, 20), sender.ToBytes());
  // The sender's records are at 1 and 3, and 1 is expected.
  EXPECT_EQ(U64At(b, 40), 1u);  // the lower of two matching records
  // The sender has no transaction in the cache, so FromBlock is none.
  EXPECT_EQ(U64At(b, 48), kNone);
  const TBytes pub = OpenSslPublicKey(kSenderKey);
  EXPECT_EQ(Slice(b, 56, 65), pub);
  EXPECT_EQ(Slice(b, 128, 20), receiver.ToBytes());
  // The receiver is in neither the account file nor the cache, so both its id and its FromBlock
  // are none.
  EXPECT_EQ(U64At(b, 152), kNone);
  EXPECT_EQ(U64At(b, 160), kNone);
  EXPECT_EQ(U64At(b, 168), 123456u);
  EXPECT_EQ(U32At(b, 176), 0u);
  EXPECT_EQ(U64At(b, 184), 0u);
  EXPECT_EQ(U32At(b, 192), 0u);
  // CreatedAt is taken during the call, so it lies between the two clock readings.
  EXPECT_GE(DoubleAt(b, 200), before);
  EXPECT_LE(DoubleAt(b, 200), after);

  const TBytes sig = SignatureAt(b, 208);
  ASSERT_GE(sig.size(), 8u);
  EXPECT_EQ(sig[0], 0x30);
  // A DER sequence's second byte is the length of what follows it, so the total is that length
  // plus 2.
  EXPECT_EQ(sig.size(), static_cast<size_t>(sig[1]) + 2);
  EXPECT_TRUE(OpenSslVerify(Slice(b, 0, 208), sig, pub));
  // Verification over 207 bytes must fail, which pins the signed span to exactly bytes 0..207.
  EXPECT_FALSE(OpenSslVerify(Slice(b, 0, 207), sig, pub));

  // The padding gaps after TxnType (1..3), Sender.Address (36..39), SenderPubKey (121..127),
  // Receiver.Address (148..151), TokenFee1Id (180..183) and TokenFee2Id (196..199) must be zero.
  for (size_t off : {1, 2, 3, 36, 37, 38, 39, 121, 122, 123, 124, 125, 126, 127, 148, 149, 150, 151, 180, 181, 182,
                     183, 196, 197, 198, 199})
    EXPECT_EQ(b[off], 0) << off;
  // ValidationId, RewardId, Reserv and PreviousHash stay zero in a freshly built transaction.
  for (size_t off = 280; off < 336; ++off) EXPECT_EQ(b[off], 0) << off;
  EXPECT_TRUE(tx.Data.isSigned());
}

TEST_F(TxnTest, PartiesTakeTheirLatestTransactionFromTheCache) {
  const TAddressBlock a = Addr(0xA1);
  const TAddressBlock c = Addr(0xA2);
  TMemBlock<TTxn> seen;
  seen.Data.Sender.Address = a;
  seen.Data.Receiver.Address = c;
  // Both parties now have transaction 42 as their latest in the cache, although neither has an
  // account record.
  DataCache->UpdateCache(seen, 42);
  const auto tx = CreateTx(a, c, 1, 0, txSend, 0, senderKey, false);
  EXPECT_EQ(tx.Data.Sender.FromBlock, 42u);
  EXPECT_EQ(tx.Data.Receiver.FromBlock, 42u);
  EXPECT_EQ(tx.Data.Sender.AddressId, kNone);
}

TEST_F(TxnTest, FeesAndRanges) {
  // The computed fee here is 10000000, less than one thousandth of 50000000000. A fee of 0 is kept
  // as zero.
  EXPECT_EQ(CreateTx(sender, validator, 50000000000, kNone, txSend, 0, senderKey, false).Data.Fee.Fee1, 10000000);
  EXPECT_EQ(CreateTx(sender, validator, 50000000000, 0, txSend, 0, senderKey, false).Data.Fee.Fee1, 0);
  // An explicit fee is used as given, also for a stake.
  EXPECT_EQ(CreateTx(sender, validator, 1, 777, txStake, 5, senderKey, false).Data.Fee.Fee1, 777);
  // INT64_MAX is the largest amount accepted; one more is refused with a message starting with
  // "Range check error".
  const auto maxAmount = CreateTx(sender, validator, 9223372036854775807ull, 5, txSend, 0, senderKey, false);
  EXPECT_EQ(maxAmount.Data.Amount, INT64_MAX);
  ExpectThrow<ERangeError>([&] { CreateTx(sender, validator, 9223372036854775808ull, 5, txSend, 0, senderKey, false); },
                           "Range check error");
  // Fees of 2^63 and of kNone - 1 are refused, so only kNone itself asks for a computed fee.
  ExpectThrow<ERangeError>([&] { CreateTx(sender, validator, 1, 9223372036854775808ull, txSend, 0, senderKey, false); });
  ExpectThrow<ERangeError>([&] { CreateTx(sender, validator, 1, kNone - 1, txSend, 0, senderKey, false); });

  const auto stake = CreateTx(sender, validator, 1, 777, txStake, 5, senderKey, false);
  EXPECT_EQ(stake.Data.TxnType, txStake);
  EXPECT_EQ(stake.Data.TokenId, 5);
  // The receiver of the stake is the validator, whose account record is at 2.
  EXPECT_EQ(stake.Data.Receiver.AddressId, 2u);
}

TEST_F(TxnTest, UnsignedTransaction) {
  const auto tx = CreateTx(sender, validator, 1, kNone, txSend, 0, senderKey, false);
  // Without signing, the public key and signature stay at their zero defaults.
  EXPECT_EQ(tx.Data.SenderPubKey, TPublicKeyBlock());
  EXPECT_EQ(tx.Data.SenderSign, TSign());
  EXPECT_FALSE(tx.Data.isSigned());
}

TEST_F(TxnTest, BadPrivateKeys) {
  for (const std::string& key : {std::string(64, '0'),
                                 std::string("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141")}) {
    SCOPED_TRACE(key);
    // Each key must be refused by an assertion whose message names the transaction source.
    ExpectThrow<EAssertionFailed>(
        [&] { CreateTx(sender, validator, 1, kNone, txSend, 0, THashBlock::FromHex(key), true); },
        "Assertion failure (BlockchainTxn.cpp, line ");
  }
}

TEST_F(TxnTest, SignatureCoversExactlyTheFirst208Bytes) {
  const auto tx = CreateTx(sender, validator, 99, kNone, txSend, 0, senderKey, true);
  const TBytes image = tx.ToBytes();
  for (size_t off = 0; off < 336; ++off) {
    // Offsets 208..279 hold the signature slot itself.
    if (off >= 208 && off < 280) continue;  // the signature itself
    TBytes changed = image;
    changed[off] ^= 0x01;
    const auto t = TMemBlock<TTxn>::FromBytes(changed);
    // A flipped bit inside the signed bytes breaks verification. A flipped bit after the slot
    // changes neither verification nor the bytes to sign.
    if (off < 208) {
      ASSERT_FALSE(t.Data.isSigned()) << off;
    } else {
      ASSERT_TRUE(t.Data.isSigned()) << off;
      ASSERT_EQ(t.Data.BytesToSign(), tx.Data.BytesToSign()) << off;
    }
  }
  EXPECT_EQ(tx.Data.BytesToSign(), Slice(image, 0, 208));
}

TEST_F(TxnTest, SignaturesAreRandomisedAndBothVerify) {
  TMemBlock<TTxn> tx = CreateTx(sender, validator, 5, kNone, txSend, 0, senderKey, true);
  const TSign first = tx.Data.SenderSign;
  tx.Data.SignWithKey(senderKey);
  // Two signatures of the same bytes differ, yet the new one and the restored first one both
  // verify.
  EXPECT_FALSE(tx.Data.SenderSign == first);
  EXPECT_TRUE(tx.Data.isSigned());
  tx.Data.SenderSign = first;
  EXPECT_TRUE(tx.Data.isSigned());
  // A failed signing leaves no signature.
  EXPECT_EQ(tx.Data.CalculateSign(THashBlock()), TSign());
}

TEST_F(TxnTest, HybridKeyOfAReceivedTransactionVerifies) {
  TMemBlock<TTxn> tx = CreateTx(sender, validator, 5, kNone, txSend, 0, senderKey, true);
  TPublicKeyBlock hybrid = tx.Data.SenderPubKey;
  // A hybrid key's prefix carries Y's parity, taken from its last byte, Data[64]: for example, odd
  // Y gives 0x07. With the matching prefix the signature verifies.
  hybrid.Data[0] = (hybrid.Data[64] & 1) ? 0x07 : 0x06;
  tx.Data.SenderPubKey = hybrid;
  tx.Data.SignWithKey(senderKey);
  EXPECT_TRUE(tx.Data.isSigned());
  // Flipping the prefix's low bit claims the opposite parity, and verification then fails.
  hybrid.Data[0] ^= 0x01;  // the wrong parity
  tx.Data.SenderPubKey = hybrid;
  tx.Data.SignWithKey(senderKey);
  EXPECT_FALSE(tx.Data.isSigned());
}

TEST_F(TxnTest, Validation) {
  const auto tx = CreateTx(sender, validator, 5, kNone, txSend, 0, senderKey, true);
  const auto v = tx.Data.GetValidation(THashBlock::FromHex(kValidatorKey));
  const TBytes b = v.ToBytes();
  ASSERT_EQ(b.size(), 208u);
  // The signer id is 2, the validator's account record.
  EXPECT_EQ(U64At(b, 0), 2u);
  const TBytes pub = OpenSslPublicKey(kValidatorKey);
  EXPECT_EQ(Slice(b, 24, 65), pub);
  // The validation's signature covers the transaction's first 208 bytes, not the validation
  // record.
  const TBytes sig = SignatureAt(b, 89);
  EXPECT_TRUE(OpenSslVerify(Slice(tx.ToBytes(), 0, 208), sig, pub));
  // StartedAt and FinishedAt (8..23) stay zero, and so does everything after the signature slot
  // (161..207).
  for (size_t off = 8; off < 24; ++off) EXPECT_EQ(b[off], 0) << off;
  for (size_t off = 161; off < 208; ++off) EXPECT_EQ(b[off], 0) << off;

  // The signer follows the key given, call after call, whichever key came
  // before.
  const struct {
    const std::string& key;
    uint64_t id;
  } signers[] = {{kSenderKey, 1}, {kValidatorKey, 2}, {kValidatorKey, 2}, {kSenderKey, 1}};
  for (const auto& s : signers) {
    const TBytes image = tx.Data.GetValidation(THashBlock::FromHex(s.key)).ToBytes();
    EXPECT_EQ(U64At(image, 0), s.id);
    EXPECT_EQ(Slice(image, 24, 65), OpenSslPublicKey(s.key));
    EXPECT_TRUE(OpenSslVerify(Slice(tx.ToBytes(), 0, 208), SignatureAt(image, 89), OpenSslPublicKey(s.key)));
  }

  // A key whose address has no account record cannot validate.
  ExpectThrow<EAssertionFailed>(
      [&] { tx.Data.GetValidation(THashBlock::FromHex(std::string(63, '0') + "3")); },
      "Assertion failure (BlockchainTxn.cpp, line ");
  ExpectThrow<EAssertionFailed>([&] { tx.Data.GetValidation(THashBlock()); },
                                "Assertion failure (BlockchainTxn.cpp, line ");
}

TEST_F(TxnTest, AccountIds) {
  EXPECT_EQ(TAccount::GetAddressId(Addr(0x77)), 0u);
  EXPECT_EQ(TAccount::GetAddressId(sender), 1u);
  EXPECT_EQ(TAccount::GetAddressId(validator), 2u);
  EXPECT_EQ(TAccount::GetAddressId(Addr(0x12)), kNone);
  // NextId is one past the last record; four records were written in SetUp.
  EXPECT_EQ(TAccount::NextId(), 4u);

  // Beyond one read chunk the first match still wins.
  TBytes many;
  // Records alternate between two addresses, except record 2100, which gets a third address.
  for (int i = 0; i < 2500; ++i) {
    TMemBlock<TAccount> acc;
    acc.Data.Address = Addr(static_cast<uint8_t>(i % 2 == 0 ? 0x30 : 0x31));
    if (i == 2100) acc.Data.Address = Addr(0x32);
    const TBytes image = acc.ToBytes();
    many.insert(many.end(), image.begin(), image.end());
  }
  // The 2500 records follow SetUp's four, so record i gets id i + 4: the first 0x31 record (i = 1)
  // is 5, and record 2100 is 2104.
  TMemBlock<TAccount>::ByteArrayToFile(TAccount::Filename, many);
  EXPECT_EQ(TAccount::GetAddressId(Addr(0x31)), 5u);
  EXPECT_EQ(TAccount::GetAddressId(Addr(0x32)), 2104u);

  // Without the account file, every lookup answers none.
  std::filesystem::remove(TAccount::Filename);
  EXPECT_EQ(TAccount::GetAddressId(sender), kNone);
}

}  // namespace
}  // namespace kelto
