// The validation record of "validation.db": a validator's signature over the
// first 208 bytes of a transaction. It is also the answer to a peer's
// validation request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"

namespace kelto {

// 208 bytes, little-endian; Sign is unaligned at offset 89.
struct TValidation {
  uint64_t SignerId = 0;
  TDateTime StartedAt = 0;
  TDateTime FinishedAt = 0;
  TPublicKeyBlock SignerPubKey;
  TSign Sign;
  uint8_t Pad1[7]{};
  uint64_t TxnId = 0;
  THashBlock PreviousHash;

  // Path of "validation.db", set by InitChainData and read-only afterwards.
  static inline std::string FileName;

  static uint64_t NextId();
};

static_assert(sizeof(TValidation) == 208);
static_assert(offsetof(TValidation, SignerId) == 0);
static_assert(offsetof(TValidation, StartedAt) == 8);
static_assert(offsetof(TValidation, FinishedAt) == 16);
static_assert(offsetof(TValidation, SignerPubKey) == 24);
static_assert(offsetof(TValidation, Sign) == 89);
static_assert(offsetof(TValidation, Pad1) == 161);
static_assert(offsetof(TValidation, TxnId) == 168);
static_assert(offsetof(TValidation, PreviousHash) == 176);

}  // namespace kelto
