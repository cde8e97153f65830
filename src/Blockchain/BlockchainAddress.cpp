#include "Blockchain/BlockchainAddress.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Crypto/Crypto.h"
#include "Platform/Exceptions.h"

namespace kelto {

TAddressBlock TPubKeyToAddress::Address(const TPublicKeyBlock& AKey) { return TAddressBlock{KeyAddress(AKey.Data)}; }

uint64_t TAccount::NextId() { return TMemBlock<TAccount>::RecordsCount(Filename); }

uint64_t TAccount::GetAddressId(const TAddressBlock& AAddress) {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kMaxIndex = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  // Read in chunks, each under the file's lock by itself; the answer is the
  // one a record-by-record scan gives: the lowest matching index.
  constexpr uint64_t kChunk = 1024;
  constexpr size_t kSize = sizeof(TAccount);
  const uint64_t count = NextId();
  for (uint64_t first = 0; first < count; first += kChunk) {
    if (first > kMaxIndex) throw ERangeError();
    const auto amount = static_cast<int32_t>(std::min(kChunk, count - first));
    const TBytes chunk =
        TMemBlock<TAccount>::ByteArrayFromFile(Filename, static_cast<int32_t>(first), amount);
    for (size_t k = 0; k * kSize < chunk.size(); ++k) {
      if (first + k > kMaxIndex) throw ERangeError();
      if (std::memcmp(chunk.data() + k * kSize + offsetof(TAccount, Address), AAddress.Data.data(),
                      AAddress.Data.size()) == 0)
        return first + k;
    }
  }
  return kNone;
}

}  // namespace kelto
