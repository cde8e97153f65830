// The key and signature routines and the phrase derivation.
// The curve work is done by libsecp256k1; OpenSSL libcrypto gives
// SHA-1, SHA-256, the secure random source and the big integers of the phrase
// derivation. The adapter layer around libsecp256k1:
//   - the 20-byte SHA-1 digest is left-padded with 12 zero bytes to the 32 bytes
//     the library signs and verifies (the same integer e as X9.62);
//   - every signature passes 32 fresh secure random bytes as the nonce
//     function's extra data, so two signatures of the same bytes differ;
//   - s is normalised before verifying (the library refuses high S; peers send
//     both halves);
//   - private key bytes are read as an unsigned big-endian number of any length;
//   - public keys are parsed by the library, which takes exactly the SEC 1
//     compressed, uncompressed and hybrid forms;
//   - DER signatures go through the library's strict parser.
#include "Crypto/Crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "Platform/Exceptions.h"
#include "Platform/HexCodec.h"

namespace kelto {

namespace {

using TSecKey = std::array<unsigned char, 32>;

// Wipes a secret on every way out of its scope.
struct TSecretWiper {
  void* Data;
  size_t Size;
  ~TSecretWiper() { OPENSSL_cleanse(Data, Size); }
};

struct TBNDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using TBN = std::unique_ptr<BIGNUM, TBNDeleter>;

TBN NewBN() {
  TBN bn(BN_new());
  if (!bn) throw Exception("Out of memory");
  return bn;
}

// The curve context: built once, on first use, and randomised against side
// channels. It is only ever used under LCS, and the analysis checks that.
secp256k1_context* Ctx() EXCLUSIVE_LOCKS_REQUIRED(LCS) {
  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) throw Exception("The curve " + std::string(CurveName) + " is not available");
    unsigned char seed[32];
    // Blinding only: without it the results are the same.
    if (RAND_bytes(seed, sizeof seed) != 1 || secp256k1_context_randomize(c, seed) != 1) ERR_clear_error();
    OPENSSL_cleanse(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

// d read as an unsigned big-endian number of any length; false unless 1 <= d <= N-1.
bool ReadPrivateKey(const uint8_t* data, size_t size, TSecKey& key) EXCLUSIVE_LOCKS_REQUIRED(LCS) {
  key.fill(0);
  size_t first = 0;
  while (first < size && data[first] == 0) ++first;
  const size_t significant = size - first;
  if (significant == 0 || significant > key.size()) return false;
  std::memcpy(key.data() + (key.size() - significant), data + first, significant);
  return secp256k1_ec_seckey_verify(Ctx(), key.data()) == 1;
}

// SHA-1 of the bytes, left-padded with 12 zero bytes to 32.
void Sha1Padded(const uint8_t* data, size_t size, unsigned char (&msg32)[32]) {
  std::memset(msg32, 0, sizeof msg32);
  unsigned int len = 0;
  static const uint8_t kNothing = 0;
  if (EVP_Digest(size ? data : &kNothing, size, msg32 + 12, &len, EVP_sha1(), nullptr) != 1 || len != 20)
    throw Exception("SHA-1 is not available");
}

// The DER signature of SHA-1 of the bytes; empty when the key is not a key.
TBytes SignDigestOf(const uint8_t* data, size_t size, const TBytes& PrivKey) EXCLUSIVE_LOCKS_REQUIRED(LCS) {
  TSecKey key;
  TSecretWiper wipeKey{key.data(), key.size()};
  if (!ReadPrivateKey(PrivKey.data(), PrivKey.size(), key)) return {};
  unsigned char msg32[32];
  Sha1Padded(data, size, msg32);
  // Fresh extra entropy for the nonce on every call: a hedged random k.
  unsigned char extra[32];
  TSecretWiper wipeExtra{extra, sizeof extra};
  if (RAND_bytes(extra, sizeof extra) != 1) throw Exception("The secure random source is not available");
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_sign(Ctx(), &sig, msg32, key.data(), secp256k1_nonce_function_default, extra) != 1)
    return {};
  unsigned char der[72];
  size_t derLen = sizeof der;
  if (secp256k1_ecdsa_signature_serialize_der(Ctx(), der, &derLen, &sig) != 1) return {};
  return TBytes(der, der + derLen);
}

// True exactly when Sign is a strict DER signature of SHA-1 of the bytes under PubKey.
bool CheckDigestOf(const uint8_t* data, size_t size, const TBytes& Sign, const TBytes& PubKey) EXCLUSIVE_LOCKS_REQUIRED(LCS) {
  secp256k1_pubkey pub;
  if (PubKey.empty() || secp256k1_ec_pubkey_parse(Ctx(), &pub, PubKey.data(), PubKey.size()) != 1) return false;
  secp256k1_ecdsa_signature sig;
  if (Sign.empty() || secp256k1_ecdsa_signature_parse_der(Ctx(), &sig, Sign.data(), Sign.size()) != 1)
    return false;
  secp256k1_ecdsa_signature_normalize(Ctx(), &sig, &sig);
  unsigned char msg32[32];
  Sha1Padded(data, size, msg32);
  return secp256k1_ecdsa_verify(Ctx(), &sig, msg32, &pub) == 1;
}

// The 65-byte uncompressed public key of a checked private key.
TBytes PublicKeyOf(const TSecKey& key) EXCLUSIVE_LOCKS_REQUIRED(LCS) {
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(Ctx(), &pub, key.data()) != 1) throw Exception("Invalid private key");
  TBytes out(65);
  size_t outLen = out.size();
  if (secp256k1_ec_pubkey_serialize(Ctx(), out.data(), &outLen, &pub, SECP256K1_EC_UNCOMPRESSED) != 1 ||
      outLen != 65)
    throw Exception("Invalid public key");
  return out;
}

// The NAF weight of a positive d: the one bits of (3d XOR d).
int NafWeight(const BIGNUM* d) {
  TBN three = NewBN();
  if (!BN_lshift1(three.get(), d) || !BN_add(three.get(), three.get(), d)) throw Exception("Out of memory");
  // 3d < 2^257 for every d below 2^255: 33 bytes hold both.
  unsigned char a[40], b[40];
  if (BN_bn2binpad(three.get(), a, sizeof a) < 0 || BN_bn2binpad(d, b, sizeof b) < 0)
    throw Exception("Number too large");
  int weight = 0;
  for (size_t i = 0; i < sizeof a; ++i) weight += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return weight;
}

}  // namespace

// Built at compile time and never torn down: a thread may still sign while
// the process ends, and no start-up order can find it unmade.
static_assert(std::is_trivially_destructible_v<Mutex>);
constinit Mutex LCS;

void InitCrypto() {
  MutexLock lock(LCS);
  (void)Ctx();
}

TBytes HexToBytes(const std::string& HexStr) {
  // The pairs are counted in characters, not bytes: an odd last character is
  // ignored even when it takes more than one byte. Every character before it
  // must be a one-byte digit, so up to the first failure character k and
  // byte k are the same.
  TBytes out(Utf16Length(HexStr) / 2);
  const size_t bad = DecodeHexPairs(HexStr, out.data(), out.size());
  if (bad < out.size())
    throw EConvertError("'" + Utf16Copy(HexStr, 2 * bad, 2) + "' is not a valid hexadecimal value");
  return out;
}

std::string BytesToHex(const TBytes& Bytes) { return HexText(Bytes.data(), Bytes.size()); }

void Sha256(const uint8_t* AData, size_t ASize, uint8_t (&ADigest)[32]) {
  unsigned int len = 0;
  static const uint8_t kNothing = 0;
  if (EVP_Digest(ASize ? AData : &kNothing, ASize, ADigest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw Exception("SHA-256 is not available");
}

TBytes ECDSASignBytes(const TBytes& InputBytes, const TBytes& PrivKey) {
  MutexLock lock(LCS);
  (void)Ctx();  // the curve set-up: an error here goes to the caller
  try {
    return SignDigestOf(InputBytes.data(), InputBytes.size(), PrivKey);
  } catch (...) {
    ERR_clear_error();
    return {};
  }
}

void ECDSASignText(const std::string& InputText, const TBytes& PrivKey, std::string& Sign) {
  Sign.clear();
  MutexLock lock(LCS);
  (void)Ctx();  // the curve set-up: an error here goes to the caller
  try {
    const TBytes bytes = TextToBytes(InputText);
    const TBytes sig = SignDigestOf(bytes.data(), bytes.size(), PrivKey);
    Sign = BytesToHex(sig);
  } catch (...) {
    ERR_clear_error();
    Sign.clear();
  }
}

void GenECDSAKeysOnPhrase(const std::string& Phrase, IAsymmetricCipherKeyPair& KeyPair) {
  KeyPair.reset();
  MutexLock lock(LCS);
  // The least NAF weight a key may have: N's bit length (256) shifted right by 2.
  constexpr int kMinWeight = 256 >> 2;
  TBN two256 = NewBN();
  TBN d = NewBN();
  if (!BN_set_bit(two256.get(), 256)) throw Exception("Out of memory");
  std::string s = Phrase;
  unsigned char digest[32];
  TSecretWiper wipeDigest{digest, sizeof digest};
  for (;;) {
    Sha256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), digest);
    // The digest read as a signed big-endian two's-complement number.
    if (!BN_bin2bn(digest, sizeof digest, d.get())) throw Exception("Out of memory");
    const bool negative = (digest[0] & 0x80) != 0;
    if (negative) {
      if (!BN_sub(d.get(), d.get(), two256.get())) throw Exception("Out of memory");
    } else if (!BN_is_zero(d.get()) && NafWeight(d.get()) >= kMinWeight) {
      break;  // 1 <= d < 2^255 < N
    }
    // Refused: the next pass hashes the decimal text of d, sign included.
    char* dec = BN_bn2dec(d.get());
    if (dec == nullptr) throw Exception("Out of memory");
    s.assign(dec);
    OPENSSL_free(dec);
  }
  auto pair = std::make_shared<TKeyPair>();
  TSecKey key;
  TSecretWiper wipeKey{key.data(), key.size()};
  if (BN_bn2binpad(d.get(), key.data(), key.size()) != static_cast<int>(key.size()) ||
      secp256k1_ec_seckey_verify(Ctx(), key.data()) != 1)
    throw Exception("Invalid private key");
  pair->PrivateKey.assign(key.begin(), key.end());
  pair->PublicKey = PublicKeyOf(key);
  OPENSSL_cleanse(s.data(), s.size());
  KeyPair = std::move(pair);
}

bool RestorePublicKey(const std::string& PrivKey, std::string& PubKey) {
  PubKey.clear();
  try {
    TBytes raw = HexToBytes(PrivKey);
    TSecretWiper wipeRaw{raw.data(), raw.size()};
    TBytes pub;
    if (!RestorePublicKeyBytes(raw, pub)) return false;
    PubKey = LowerCase(BytesToHex(pub));
    return true;
  } catch (...) {
    PubKey.clear();
    return false;
  }
}

bool RestorePublicKeyBytes(const TBytes& PrivKey, TBytes& PubKey) {
  PubKey.clear();
  MutexLock lock(LCS);
  try {
    TSecKey key;
    TSecretWiper wipeKey{key.data(), key.size()};
    if (!ReadPrivateKey(PrivKey.data(), PrivKey.size(), key)) return false;
    PubKey = PublicKeyOf(key);
    return true;
  } catch (...) {
    ERR_clear_error();
    PubKey.clear();
    return false;
  }
}

std::array<uint8_t, AddressSize> KeyAddress(std::span<const uint8_t> APubKey) {
  if (APubKey.size() != PublicKeySize) throw ERangeError();
  std::array<uint8_t, AddressSize> address;
  std::copy(APubKey.end() - AddressSize, APubKey.end(), address.begin());
  return address;
}

std::string KeyAddressText(std::span<const uint8_t> APubKey) {
  const auto address = KeyAddress(APubKey);
  return "0x" + LowerCase(HexText(address.data(), address.size()));
}

bool ECDSACheckBytesSign(const TBytes& InputBytes, const TBytes& Sign, const TBytes& PubKey) {
  MutexLock lock(LCS);
  try {
    return CheckDigestOf(InputBytes.data(), InputBytes.size(), Sign, PubKey);
  } catch (...) {
    ERR_clear_error();
    return false;
  }
}

bool ECDSACheckTextSign(const std::string& InputText, const std::string& Sign, const TBytes& PubKey) {
  MutexLock lock(LCS);
  try {
    const TBytes sig = HexToBytes(Sign);
    const TBytes bytes = TextToBytes(InputText);
    return CheckDigestOf(bytes.data(), bytes.size(), sig, PubKey);
  } catch (...) {
    ERR_clear_error();
    return false;
  }
}

}  // namespace kelto
