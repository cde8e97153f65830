#include "Blockchain/BlockchainDenseTable.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>

namespace kelto {

namespace {

__extension__ typedef unsigned __int128 TUInt128;

// The 128-bit product folded to 64 bits: every input bit reaches the middle
// bits of the result.
inline uint64_t MultiplyFold(uint64_t a, uint64_t b) {
  const TUInt128 r = static_cast<TUInt128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace

TSeededHash::TSeededHash() {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(FSeed.data()), static_cast<int>(sizeof FSeed)) != 1) {
    // Still a sound hash, only a guessable one.
    ERR_clear_error();
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<uintptr_t>(this);
    for (auto& s : FSeed) {
      x += 0x9E3779B97F4A7C15ull;
      s = MultiplyFold(x, 0xBF58476D1CE4E5B9ull);
    }
  }
}

uint64_t TSeededHash::Mix(uint64_t a, uint64_t b) const {
  return MultiplyFold(MultiplyFold(a ^ FSeed[0], b ^ FSeed[1]) ^ FSeed[2], FSeed[3]);
}

}  // namespace kelto
