// The key routines side by side with two other paths, each written only for
// this comparison:
//   - OpenSSL EVP on secp256k1 with its key object made once, before timing:
//     the strongest OpenSSL path for the node's work (the node parses no key
//     per call that OpenSSL would not have to build too);
//   - libsecp256k1 called directly with a key parsed once, no lock and no
//     checks: the limit of what the node's routines (which use that library)
//     can reach. It does the same work per call that the node must do: SHA-1
//     of the data and fresh nonce data for signing, DER out and in.
// Operations, measured the way the node calls them, one call at a time:
//   sign   : ECDSA (SHA-1, DER) of 208 bytes with a 32-byte private key
//   verify : that signature against a 65-byte public key
//   pubkey : public key of a private key text (RestorePublicKey)
//   phrase : key pair of a 12-word seed phrase (GenECDSAKeysOnPhrase)
// Run it with repetitions and random interleaving, so the paths alternate in
// rounds within one run; at the end it prints the medians and their ratios.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <secp256k1.h>


#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchKit.h"
#include "Crypto/Crypto.h"
#include "Platform/Text.h"

using namespace kelto;

namespace {

// The private key text that every path is given; HexToBytes turns it into the 32 key bytes.
const std::string kPrivHex = "0c28fca386c7a227600b2fe50b7cae11ec86d3bf1fbe471be89827e19d72aa1d";
const std::string kPhrase = "abandon ability able about above absent absorb abstract absurd abuse access accident";

// Fixed data, so every run signs the same bytes: byte i is (i*7+3) mod 256, so byte 0 is 3, byte 1
// is 10 and byte 40 is 283-256 = 27.
TBytes Data208() {
  TBytes d(208);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 + 3);
  return d;
}

// Any failed step throws with its label, so a broken setup or a failed check in main stops the
// program before anything is timed.
void Need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// ---------------------------------------------------------------- OpenSSL path

const EC_GROUP* Group() {
  // The curve group is made on the first call and kept for the whole process, so no timed call
  // pays for building it.
  static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp256k1);
  return g;
}

// Computes d*G and writes the point uncompressed: a prefix byte and then 32 bytes each of X and Y,
// 65 in all, which the returned length must match.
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

// With a null priv the key holds only the public point, which is enough for verifying; with priv
// it is a key pair for signing, and the public point is given as well.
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
  // The private number is cleared and freed only after OSSL_PARAM_BLD_to_param has made the
  // parameter array, because the builder refers to it until then.
  BN_clear_free(d);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// A digest context is made and freed on every call, so each signature costs what a one-off call
// costs; 72 bytes is the largest DER form of a secp256k1 ECDSA signature, and len comes back as
// the real size.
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
  // Any result other than 1 counts as a refusal, whether it is 0 for a bad signature or a negative
  // error.
  const int rc = EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size());
  EVP_MD_CTX_free(md);
  return rc == 1;
}

std::string OsslRestorePublicKey(const std::string& privHex) {
  return LowerCase(BytesToHex(OsslPublicKey(HexToBytes(privHex))));
}

// Repeats SHA-256 until the digest passes both tests below; main requires its key pair to equal
// the one GenECDSAKeysOnPhrase makes.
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
    // When the digest's top bit is set, d becomes d - 2^256, which is negative; its decimal text
    // then begins with "-" and is hashed in the next round.
    if (b[0] & 0x80) {
      BN_sub(d, d, two256);
    } else if (!BN_is_zero(d)) {
      // Computes three = 2d + d = 3d.
      BN_lshift1(three, d);
      BN_add(three, three, d);
      unsigned char x[33], y[33];
      BN_bn2binpad(three, x, 33);
      BN_bn2binpad(d, y, 33);
      int w = 0;
      // Counts the bits in which 3d and d differ over their 33-byte big-endian forms; the loop
      // ends only when at least 64 bits differ.
      for (int i = 0; i < 33; ++i) w += __builtin_popcount(x[i] ^ y[i]);
      if (w >= 64) break;
    }
    // A zero or rejected d is hashed again through its decimal text, for example "0" for a zero
    // digest.
    char* dec = BN_bn2dec(d);
    s = dec;
    OPENSSL_free(dec);
  }
  TBytes priv(32);
  // A d that passes the test is below 2^255, so it fits the 32 bytes with leading zero padding.
  BN_bn2binpad(d, priv.data(), 32);
  pub = OsslPublicKey(priv);
  BN_free(three);
  BN_free(d);
  BN_free(two256);
  return priv;
}

// ------------------------------------------------------- libsecp256k1 direct

secp256k1_context* Secp() {
  // A single context serves every direct call and is never destroyed.
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

// The 20-byte SHA-1 goes into the last 20 of the 32 bytes (12 + 20 = 32), so the leading 12 zero
// bytes leave the big-endian number equal to the digest.
void Sha1Into32(const TBytes& data, unsigned char (&msg32)[32]) {
  std::memset(msg32, 0, sizeof msg32);
  unsigned int len = 0;
  Need(EVP_Digest(data.data(), data.size(), msg32 + 12, &len, EVP_sha1(), nullptr) == 1, "sha1");
}

TBytes DirectSign(const unsigned char* key32, const TBytes& data) {
  unsigned char msg32[32], extra[32];
  Sha1Into32(data, msg32);
  Need(RAND_bytes(extra, sizeof extra) == 1, "rand");
  secp256k1_ecdsa_signature sig;
  // The random extra data is mixed into the default nonce function, so two signatures of the same
  // data differ.
  Need(secp256k1_ecdsa_sign(Secp(), &sig, msg32, key32, secp256k1_nonce_function_default, extra) == 1, "sign");
  TBytes der(72);
  size_t len = der.size();
  Need(secp256k1_ecdsa_signature_serialize_der(Secp(), der.data(), &len, &sig) == 1, "der");
  der.resize(len);
  return der;
}

bool DirectVerify(const secp256k1_pubkey& pub, const TBytes& data, const TBytes& der) {
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_der(Secp(), &sig, der.data(), der.size()) != 1) return false;
  // libsecp256k1 refuses signatures whose S is in the upper half, and those made by OpenSSL or the
  // node's routine may have one; normalizing first lets such a signature verify.
  secp256k1_ecdsa_signature_normalize(Secp(), &sig, &sig);
  unsigned char msg32[32];
  Sha1Into32(data, msg32);
  return secp256k1_ecdsa_verify(Secp(), &sig, msg32, &pub) == 1;
}

TBytes DirectPublicKey(const unsigned char* key32) {
  secp256k1_pubkey pub;
  Need(secp256k1_ec_pubkey_create(Secp(), &pub, key32) == 1, "pubkey");
  TBytes out(65);
  size_t len = out.size();
  Need(secp256k1_ec_pubkey_serialize(Secp(), out.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED) == 1, "oct");
  return out;
}

secp256k1_pubkey DirectParse(const TBytes& pub) {
  secp256k1_pubkey parsed;
  Need(secp256k1_ec_pubkey_parse(Secp(), &parsed, pub.data(), pub.size()) == 1, "parse");
  return parsed;
}

// ---------------------------------------------------------------- benchmarks

void Ours_Sign(benchmark::State& st) {
  // The node's routine is given the key bytes on every call, as the node gives them.
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex);
  for (auto _ : st) benchmark::DoNotOptimize(ECDSASignBytes(data, priv));
}
void OpenSSL_Sign(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex);
  EVP_PKEY* key = OsslKey(&priv, OsslPublicKey(priv));
  // The key object is built before the loop, so the loop times only digesting and signing.
  for (auto _ : st) benchmark::DoNotOptimize(OsslSignWith(key, data));
  EVP_PKEY_free(key);
}
void Direct_Sign(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex);
  for (auto _ : st) benchmark::DoNotOptimize(DirectSign(priv.data(), data));
}

void Ours_Verify(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex), pub = OsslPublicKey(priv);
  // All three verify benchmarks check the node's signature, and each confirms once before timing
  // that its path accepts it, so the loop times a successful check.
  const TBytes sig = ECDSASignBytes(data, priv);
  Need(ECDSACheckBytesSign(data, sig, pub), "ours verify");
  for (auto _ : st) benchmark::DoNotOptimize(ECDSACheckBytesSign(data, sig, pub));
}
void OpenSSL_Verify(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex), pub = OsslPublicKey(priv);
  const TBytes sig = ECDSASignBytes(data, priv);
  EVP_PKEY* key = OsslKey(nullptr, pub);
  Need(OsslVerifyWith(key, data, sig), "openssl verify");
  for (auto _ : st) benchmark::DoNotOptimize(OsslVerifyWith(key, data, sig));
  EVP_PKEY_free(key);
}
void Direct_Verify(benchmark::State& st) {
  const TBytes data = Data208(), priv = HexToBytes(kPrivHex), pub = OsslPublicKey(priv);
  const TBytes sig = ECDSASignBytes(data, priv);
  const secp256k1_pubkey parsed = DirectParse(pub);
  Need(DirectVerify(parsed, data, sig), "direct verify");
  for (auto _ : st) benchmark::DoNotOptimize(DirectVerify(parsed, data, sig));
}

void Ours_PublicKey(benchmark::State& st) {
  std::string pub;
  // pub is reused, so each call overwrites the previous key text.
  for (auto _ : st) {
    RestorePublicKey(kPrivHex, pub);
    benchmark::DoNotOptimize(pub);
  }
}
void OpenSSL_PublicKey(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(OsslRestorePublicKey(kPrivHex));
}
void Direct_PublicKey(benchmark::State& st) {
  const TBytes priv = HexToBytes(kPrivHex);
  for (auto _ : st) benchmark::DoNotOptimize(DirectPublicKey(priv.data()));
}

void Ours_PhraseKeys(benchmark::State& st) {
  for (auto _ : st) {
    IAsymmetricCipherKeyPair kp;
    GenECDSAKeysOnPhrase(kPhrase, kp);
    benchmark::DoNotOptimize(kp);
  }
}
// There is no direct path for phrases, so the table shows dashes in that row.
void OpenSSL_PhraseKeys(benchmark::State& st) {
  TBytes pub;
  for (auto _ : st) benchmark::DoNotOptimize(OsslPhraseKey(kPhrase, pub));
}

BENCHMARK(Ours_Sign);
BENCHMARK(OpenSSL_Sign);
BENCHMARK(Direct_Sign);
BENCHMARK(Ours_Verify);
BENCHMARK(OpenSSL_Verify);
BENCHMARK(Direct_Verify);
BENCHMARK(Ours_PublicKey);
BENCHMARK(OpenSSL_PublicKey);
BENCHMARK(Direct_PublicKey);
BENCHMARK(Ours_PhraseKeys);
BENCHMARK(OpenSSL_PhraseKeys);

// The console output, plus the mean time of every benchmark for the table.
class TRecorder : public bench::TRecordingReporter {
 public:
  // Keeps only the runs Representative picks.
  void Record(const Run& r) override {
    // A repetitions' median is named without its aggregate's suffix.
    if (Representative(r))
      Times[r.run_type == Run::RT_Aggregate ? r.run_name.str() : r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  // Times are keyed by benchmark name and held in the run's time unit, nanoseconds by default; the
  // table divides them by 1000 to print microseconds.
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  // Sets up the node's crypto before any of its routines run.
  InitCrypto();
  // The two paths agree before anything is timed.
  {
    const TBytes data = Data208(), priv = HexToBytes(kPrivHex), pub = OsslPublicKey(priv);
    std::string ours;
    // The node's public key text must match OpenSSL's lowercase hex of the same point.
    Need(RestorePublicKey(kPrivHex, ours) && ours == OsslRestorePublicKey(kPrivHex), "public keys differ");
    EVP_PKEY* key = OsslKey(&priv, pub);
    // Each path checks the other's signature, so all of them produce interoperable DER over SHA-1.
    Need(OsslVerifyWith(key, data, ECDSASignBytes(data, priv)), "OpenSSL refuses our signature");
    Need(ECDSACheckBytesSign(data, OsslSignWith(key, data), pub), "we refuse OpenSSL's signature");
    EVP_PKEY_free(key);
    Need(ECDSACheckBytesSign(data, DirectSign(priv.data(), data), pub), "we refuse the direct signature");
    Need(DirectPublicKey(priv.data()) == pub, "direct public key differs");
    IAsymmetricCipherKeyPair kp;
    GenECDSAKeysOnPhrase(kPhrase, kp);
    TBytes opub;
    Need(OsslPhraseKey(kPhrase, opub) == kp->PrivateKey && opub == kp->PublicKey, "phrase keys differ");
  }
  // Initialize consumes the benchmark flags it knows; anything left over is reported and the
  // program exits with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  // A benchmark that did not run, for example one left out by a filter, yields 0.0.
  auto t = [&](const std::string& name) {
    auto it = rec.Times.find(name);
    return it == rec.Times.end() ? 0.0 : it->second;
  };
  std::printf("\n%-28s %10s %14s %8s %13s %8s\n", "operation (median CPU/call)", "Kelto", "OpenSSL (key", "OpenSSL", "libsecp256k1", "limit");
  std::printf("%-28s %10s %14s %8s %13s %8s\n", "", "", "made once)", "/ Kelto", "direct", "/ Kelto");
  const struct {
    const char* label;
    const char* ours;
    const char* ossl;
    const char* direct;
  } rows[] = {
      {"sign 208 bytes", "Ours_Sign", "OpenSSL_Sign", "Direct_Sign"},
      {"verify that signature", "Ours_Verify", "OpenSSL_Verify", "Direct_Verify"},
      {"public key of a private key", "Ours_PublicKey", "OpenSSL_PublicKey", "Direct_PublicKey"},
      {"key pair of a seed phrase", "Ours_PhraseKeys", "OpenSSL_PhraseKeys", ""},
  };
  for (const auto& row : rows) {
    // An empty direct name, as in the phrase row, gives c = 0 and prints dashes.
    const double a = t(row.ours), b = t(row.ossl), c = *row.direct ? t(row.direct) : 0.0;
    // A row that lacks either the node's time or OpenSSL's time is left out.
    if (a <= 0 || b <= 0) continue;
    // Ratios above 1 mean the node is faster. For example, a = 50000 ns and b = 75000 ns print as
    // 50.00 us, 75.00 us and 1.50x, and c = 40000 ns prints a limit of 0.800.
    if (c > 0)
      std::printf("%-28s %7.2f us %11.2f us %7.2fx %10.2f us %8.3f\n", row.label, a / 1000, b / 1000, b / a,
                  c / 1000, c / a);
    else
      std::printf("%-28s %7.2f us %11.2f us %7.2fx %13s %8s\n", row.label, a / 1000, b / 1000, b / a, "-", "-");
  }
  // Failed checks throw before this point, so returning 0 means every check passed and the table
  // was printed.
  return 0;
}
