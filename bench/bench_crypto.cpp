// The key routines against a plain OpenSSL EVP secp256k1 path written only for
// this comparison. Each operation is measured the way the node calls it: from
// raw key bytes or key text to a result, one call at a time.
//   sign   : ECDSA (SHA-1, DER) of 208 bytes with a 32-byte private key
//   verify : that signature against a 65-byte public key
//   pubkey : public key text of a private key text (RestorePublicKey)
//   phrase : key pair of a 12-word seed phrase (GenECDSAKeysOnPhrase)
// The OpenSSL path builds its EVP key from the raw bytes on every call, as the
// node's routines do; the "prebuilt key" rows show OpenSSL with the key object
// made once, its lower bound. At the end the program prints a table of the
// times and of the ratio OpenSSL / ours.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "Crypto/Crypto.h"
#include "Platform/Text.h"

using namespace kelto;

namespace {

const std::string kPrivHex = "0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d";
const std::string kPhrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";

TBytes Data208() {
  TBytes d(208);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 + 3);
  return d;
}

void Need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// ---------------------------------------------------------------- OpenSSL path

const EC_GROUP* Group() {
  static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp256k1);
  return g;
}

TBytes OsslPublicKey(const TBytes& priv) {
  BIGNUM* d = BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr);
  EC_POINT* q = EC_POINT_new(Group());
  Need(d && q && EC_POINT_mul(Group(), q, d, nullptr, nullptr, nullptr) == 1, "mul");
  TBytes out(65);
  Need(EC_POINT_point2oct(Group(), q, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) == 65, "oct");
  EC_POINT_free(q);
  BN_clear_free(d);
  return out;
}

EVP_PKEY* OsslKey(const TBytes* priv, const TBytes& pub) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* d = nullptr;
  Need(bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0), "bld");
  Need(OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()), "pub");
  if (priv) {
    d = BN_bin2bn(priv->data(), static_cast<int>(priv->size()), nullptr);
    Need(d && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d), "priv");
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  Need(params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
           EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1,
       "fromdata");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  BN_clear_free(d);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

TBytes OsslSignWith(EVP_PKEY* key, const TBytes& data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 72;
  TBytes sig(len);
  Need(md && EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, key) == 1 &&
           EVP_DigestSign(md, sig.data(), &len, data.data(), data.size()) == 1,
       "sign");
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return sig;
}

bool OsslVerifyWith(EVP_PKEY* key, const TBytes& data, const TBytes& sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Need(md && EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, key) == 1, "verify init");
  const int rc = EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size());
  EVP_MD_CTX_free(md);
  return rc == 1;
}

// As the node's routines: from raw bytes, the key object made on every call.
TBytes OsslSign(const TBytes& data, const TBytes& priv) {
  EVP_PKEY* key = OsslKey(&priv, OsslPublicKey(priv));
  TBytes sig = OsslSignWith(key, data);
  EVP_PKEY_free(key);
  return sig;
}

bool OsslVerify(const TBytes& data, const TBytes& sig, const TBytes& pub) {
  EVP_PKEY* key = OsslKey(nullptr, pub);
  const bool ok = OsslVerifyWith(key, data, sig);
  EVP_PKEY_free(key);
  return ok;
}

std::string OsslRestorePublicKey(const std::string& privHex) {
  return LowerCase(BytesToHex(OsslPublicKey(HexToBytes(privHex))));
}

TBytes OsslPhraseKey(const std::string& phrase, TBytes& pub) {
  BIGNUM* two256 = BN_new();
  BIGNUM* d = BN_new();
  BIGNUM* three = BN_new();
  BN_set_bit(two256, 256);
  std::string s = phrase;
  unsigned char b[32];
  for (;;) {
    unsigned int len = 0;
    Need(EVP_Digest(s.data(), s.size(), b, &len, EVP_sha256(), nullptr) == 1, "sha256");
    BN_bin2bn(b, 32, d);
    if (b[0] & 0x80) {
      BN_sub(d, d, two256);
    } else if (!BN_is_zero(d)) {
      BN_lshift1(three, d);
      BN_add(three, three, d);
      unsigned char x[33], y[33];
      BN_bn2binpad(three, x, 33);
      BN_bn2binpad(d, y, 33);
      int w = 0;
      for (int i = 0; i < 33; ++i) w += __builtin_popcount(x[i] ^ y[i]);
      if (w >= 64) break;
    }
    char* dec = BN_bn2dec(d);
    s = dec;
    OPENSSL_free(dec);
  }
  TBytes priv(32);
  BN_bn2binpad(d, priv.data(), 32);
  pub = OsslPublicKey(priv);
  BN_free(three);
  BN_free(d);
  BN_free(two256);
  return priv;
}

// ---------------------------------------------------------------- benchmarks

void Ours_Sign(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex);
  for (auto _ : st) benchmark::DoNotOptimize(ECDSASignBytes(data, priv));
}
void OpenSSL_Sign(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex);
  for (auto _ : st) benchmark::DoNotOptimize(OsslSign(data, priv));
}
void OpenSSL_Sign_PrebuiltKey(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex);
  EVP_PKEY* key = OsslKey(&priv, OsslPublicKey(priv));
  for (auto _ : st) benchmark::DoNotOptimize(OsslSignWith(key, data));
  EVP_PKEY_free(key);
}

void Ours_Verify(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex), pub = OsslPublicKey(priv);
  const TBytes sig = ECDSASignBytes(data, priv);
  Need(ECDSACheckBytesSign(data, sig, pub), "ours verify");
  for (auto _ : st) benchmark::DoNotOptimize(ECDSACheckBytesSign(data, sig, pub));
}
void OpenSSL_Verify(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex), pub = OsslPublicKey(priv);
  const TBytes sig = ECDSASignBytes(data, priv);
  Need(OsslVerify(data, sig, pub), "openssl verify");
  for (auto _ : st) benchmark::DoNotOptimize(OsslVerify(data, sig, pub));
}
void OpenSSL_Verify_PrebuiltKey(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex), pub = OsslPublicKey(priv);
  const TBytes sig = ECDSASignBytes(data, priv);
  EVP_PKEY* key = OsslKey(nullptr, pub);
  for (auto _ : st) benchmark::DoNotOptimize(OsslVerifyWith(key, data, sig));
  EVP_PKEY_free(key);
}

void Ours_PublicKey(benchmark::State& st) {
  std::string pub;
  for (auto _ : st) {
    RestorePublicKey(kPrivHex, pub);
    benchmark::DoNotOptimize(pub);
  }
}
void OpenSSL_PublicKey(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(OsslRestorePublicKey(kPrivHex));
}

void Ours_PhraseKeys(benchmark::State& st) {
  for (auto _ : st) {
    IAsymmetricCipherKeyPair kp;
    GenECDSAKeysOnPhrase(kPhrase, kp);
    benchmark::DoNotOptimize(kp);
  }
}
void OpenSSL_PhraseKeys(benchmark::State& st) {
  TBytes pub;
  for (auto _ : st) benchmark::DoNotOptimize(OsslPhraseKey(kPhrase, pub));
}

BENCHMARK(Ours_Sign);
BENCHMARK(OpenSSL_Sign);
BENCHMARK(OpenSSL_Sign_PrebuiltKey);
BENCHMARK(Ours_Verify);
BENCHMARK(OpenSSL_Verify);
BENCHMARK(OpenSSL_Verify_PrebuiltKey);
BENCHMARK(Ours_PublicKey);
BENCHMARK(OpenSSL_PublicKey);
BENCHMARK(Ours_PhraseKeys);
BENCHMARK(OpenSSL_PhraseKeys);

// The console output, plus the mean time of every benchmark for the table.
class TRecorder : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that piped output stays plain text.
  TRecorder() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median is taken, otherwise the single run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
        Times[r.benchmark_name()] = r.GetAdjustedCPUTime();
      else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        Times[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  InitCrypto();
  // The two paths agree before anything is timed.
  {
    const TBytes data = Data208(), priv = HexToBytes(kPrivHex), pub = OsslPublicKey(priv);
    std::string ours;
    Need(RestorePublicKey(kPrivHex, ours) && ours == OsslRestorePublicKey(kPrivHex), "public keys differ");
    Need(OsslVerify(data, ECDSASignBytes(data, priv), pub), "OpenSSL refuses our signature");
    Need(ECDSACheckBytesSign(data, OsslSign(data, priv), pub), "we refuse OpenSSL's signature");
    IAsymmetricCipherKeyPair kp;
    GenECDSAKeysOnPhrase(kPhrase, kp);
    TBytes opub;
    Need(OsslPhraseKey(kPhrase, opub) == kp->PrivateKey && opub == kp->PublicKey, "phrase keys differ");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  auto t = [&](const std::string& name) {
    auto it = rec.Times.find(name);
    return it == rec.Times.end() ? 0.0 : it->second;
  };
  const char* unit = "ns";
  std::printf("\n%-30s %14s %14s %10s\n", "operation (CPU time per call)", "ours", "OpenSSL EVP", "ratio");
  const struct {
    const char* label;
    const char* ours;
    const char* ossl;
  } rows[] = {
      {"sign 208 bytes", "Ours_Sign", "OpenSSL_Sign"},
      {"  (OpenSSL key prebuilt)", "Ours_Sign", "OpenSSL_Sign_PrebuiltKey"},
      {"verify that signature", "Ours_Verify", "OpenSSL_Verify"},
      {"  (OpenSSL key prebuilt)", "Ours_Verify", "OpenSSL_Verify_PrebuiltKey"},
      {"public key of a private key", "Ours_PublicKey", "OpenSSL_PublicKey"},
      {"key pair of a seed phrase", "Ours_PhraseKeys", "OpenSSL_PhraseKeys"},
  };
  for (const auto& row : rows) {
    const double a = t(row.ours), b = t(row.ossl);
    if (a <= 0 || b <= 0) continue;
    std::printf("%-30s %11.0f %s %11.0f %s %9.2fx\n", row.label, a, unit, b, unit, b / a);
  }
  return 0;
}
