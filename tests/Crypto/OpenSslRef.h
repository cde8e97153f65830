// An independent reference for the key routines' tests: ECDSA (SHA-1, DER,
// secp256k1) through OpenSSL's EVP signer, public keys through OpenSSL's EC
// arithmetic, and the phrase derivation computed from its rules
// with plain byte arithmetic (no BIGNUM, no libsecp256k1), so that it shares
// no code with the node's routines beyond SHA-256 itself.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelto::testing::ref {

using Bytes = std::vector<uint8_t>;

inline const char kOrderHex[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
inline const char kGeneratorHex[] =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToLowerHex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

inline void Check(bool ok, const char* what) {
  if (!ok) {
    ERR_clear_error();
    throw std::runtime_error(what);
  }
}

// Q = d*G, 65 bytes uncompressed, by OpenSSL's EC arithmetic. d is any byte string.
inline Bytes PublicKey(const Bytes& priv) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_secp256k1));
  std::unique_ptr<BIGNUM, BnFree> d(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
  std::unique_ptr<EC_POINT, PointFree> q(EC_POINT_new(group.get()));
  Check(group && d && q && EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr), "EC_POINT_mul");
  Bytes out(65);
  Check(EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) == 65,
        "point2oct");
  return out;
}

// Another SEC 1 form of a 65-byte uncompressed key.
inline Bytes Compressed(const Bytes& pub) {
  Bytes out(pub.begin(), pub.begin() + 33);
  out[0] = (pub[64] & 1) ? 0x03 : 0x02;
  return out;
}
inline Bytes Hybrid(const Bytes& pub, bool rightParity = true) {
  Bytes out = pub;
  const bool odd = pub[64] & 1;
  out[0] = (odd == rightParity) ? 0x07 : 0x06;
  return out;
}

inline std::unique_ptr<EVP_PKEY, PkeyFree> MakeKey(const Bytes* priv32, const Bytes& pub) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  std::unique_ptr<BIGNUM, BnFree> d;
  Check(bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0), "group");
  Check(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()), "pub");
  if (priv32) {
    d.reset(BN_bin2bn(priv32->data(), static_cast<int>(priv32->size()), nullptr));
    Check(d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()), "priv");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  Check(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &raw, priv32 ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
        "fromdata");
  return std::unique_ptr<EVP_PKEY, PkeyFree>(raw);
}

// SHA1withECDSA by OpenSSL's EVP signer: random k, s in either half, DER.
inline Bytes Sign(const Bytes& data, const Bytes& priv32) {
  auto key = MakeKey(&priv32, PublicKey(priv32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  Check(md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha1(), nullptr, key.get()) == 1, "sign init");
  size_t len = 0;
  Check(EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size()) == 1, "sign len");
  Bytes sig(len);
  Check(EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()) == 1, "sign");
  sig.resize(len);
  return sig;
}

// Verification by OpenSSL's EVP verifier; true only for the result 1.
inline bool Verify(const Bytes& data, const Bytes& sig, const Bytes& pub) {
  auto key = MakeKey(nullptr, pub);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  Check(md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha1(), nullptr, key.get()) == 1, "verify init");
  const int rc = EVP_DigestVerify(md.get(), sig.data(), sig.size(), data.data(), data.size());
  ERR_clear_error();
  return rc == 1;
}

// A minimal DER reader for SEQUENCE { INTEGER r, INTEGER s } (short lengths only).
struct RS {
  Bytes r, s;  // unsigned magnitudes, no leading zeros
};
inline RS ParseDer(const Bytes& der) {
  if (der.size() < 8 || der[0] != 0x30 || der[1] != der.size() - 2) throw std::runtime_error("not DER");
  size_t i = 2;
  auto readInt = [&](Bytes& out) {
    if (der[i] != 0x02) throw std::runtime_error("not INTEGER");
    const size_t len = der[i + 1];
    out.assign(der.begin() + static_cast<long>(i + 2), der.begin() + static_cast<long>(i + 2 + len));
    while (!out.empty() && out[0] == 0) out.erase(out.begin());
    i += 2 + len;
  };
  RS rs;
  readInt(rs.r);
  readInt(rs.s);
  return rs;
}
inline Bytes DerInt(const Bytes& mag) {
  Bytes v = mag;
  if (v.empty() || (v[0] & 0x80)) v.insert(v.begin(), 0);
  Bytes out{0x02, static_cast<uint8_t>(v.size())};
  out.insert(out.end(), v.begin(), v.end());
  return out;
}
inline Bytes MakeDer(const Bytes& r, const Bytes& s) {
  Bytes body = DerInt(r);
  const Bytes sb = DerInt(s);
  body.insert(body.end(), sb.begin(), sb.end());
  Bytes out{0x30, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// N - x for a magnitude x below N.
inline Bytes OrderMinus(const Bytes& x) {
  std::unique_ptr<BIGNUM, BnFree> n(nullptr), v(BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr));
  BIGNUM* raw = nullptr;
  BN_hex2bn(&raw, kOrderHex);
  n.reset(raw);
  BN_sub(v.get(), n.get(), v.get());
  Bytes out(static_cast<size_t>(BN_num_bytes(v.get())));
  BN_bn2bin(v.get(), out.data());
  return out;
}
inline bool IsHighS(const Bytes& s) {
  // N/2 = 7FFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF 5D576E73 57A4501D DFE92F46 681B20A0
  const Bytes half = FromHex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0");
  if (s.size() != half.size()) return s.size() > half.size();
  return std::lexicographical_compare(half.begin(), half.end(), s.begin(), s.end());
}

inline Bytes Sha256(const std::string& text) {
  Bytes out(32);
  unsigned int len = 0;
  Check(EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) == 1, "sha256");
  return out;
}

// Decimal text of an unsigned big-endian magnitude, by repeated division by 10.
inline std::string Decimal(Bytes mag) {
  std::string digits;
  auto isZero = [&] { return std::all_of(mag.begin(), mag.end(), [](uint8_t b) { return b == 0; }); };
  if (isZero()) return "0";
  while (!isZero()) {
    unsigned rem = 0;
    for (uint8_t& b : mag) {
      const unsigned cur = rem * 256 + b;
      b = static_cast<uint8_t>(cur / 10);
      rem = cur % 10;
    }
    digits += static_cast<char>('0' + rem);
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The one bits of (3d XOR d) for a 32-byte d, on 33-byte numbers.
inline int Weight(const Bytes& d32) {
  Bytes d(33, 0), t(33, 0);
  std::copy(d32.begin(), d32.end(), d.begin() + 1);
  unsigned carry = 0;
  for (int i = 32; i >= 0; --i) {
    const unsigned v = 3u * d[static_cast<size_t>(i)] + carry;
    t[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
    carry = v >> 8;
  }
  int w = 0;
  for (size_t i = 0; i < 33; ++i) w += std::popcount(static_cast<unsigned>(t[i] ^ d[i]));
  return w;
}

struct PhraseKey {
  Bytes priv;  // 32 bytes
  Bytes pub;   // 65 bytes
  int passes = 0;
  std::vector<std::string> texts;  // the text hashed by each pass
};

// The phrase derivation, from its rules.
inline PhraseKey DerivePhrase(const std::string& phrase) {
  PhraseKey out;
  std::string s = phrase;
  for (;;) {
    out.texts.push_back(s);
    ++out.passes;
    const Bytes b = Sha256(s);
    if (b[0] & 0x80) {
      // Negative: the magnitude is 2^256 - b, the two's complement of b.
      Bytes mag(32);
      unsigned carry = 1;
      for (int i = 31; i >= 0; --i) {
        const unsigned v = static_cast<uint8_t>(~b[static_cast<size_t>(i)]) + carry;
        mag[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
        carry = v >> 8;
      }
      s = "-" + Decimal(mag);
      continue;
    }
    const bool zero = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
    if (!zero && Weight(b) >= 64) {
      out.priv = b;
      out.pub = PublicKey(b);
      return out;
    }
    s = Decimal(b);
  }
}

}  // namespace kelto::testing::ref
