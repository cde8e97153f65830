// Addresses, public keys and the account record of "address.db".
//
// An address is the last 20 bytes of an uncompressed secp256k1 public key (no
// hashing; KeyAddress in Crypto.h). An account's id is its index in
// "address.db"; the lookup scans the file from the start, so the lowest
// matching index wins.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Blockchain/BlockchainData.h"

namespace kelto {

using TAddressBlock = TMemBlock<std::array<uint8_t, 20>>;
// 0x04, then X and Y as 32-byte big-endian numbers.
using TPublicKeyBlock = TMemBlock<std::array<uint8_t, 65>>;

struct TPubKeyToAddress {
  // Bytes 45..64 of the key (KeyAddress).
  static TAddressBlock Address(const TPublicKeyBlock& AKey);
};

// 64 bytes, little-endian; see the offsets below.
struct TAccount {
  uint64_t TxId = 0;
  TAddressBlock Address;
  THashBlock PreviousHash;
  uint8_t Pad1[4]{};

  // Path of "address.db", set by InitChainData and read-only afterwards.
  static inline std::string Filename;

  // The record count of "address.db": the id the next record gets.
  static uint64_t NextId();
  // Index of the first record holding AAddress, or all ones. An index above
  // 2147483647 raises ERangeError.
  static uint64_t GetAddressId(const TAddressBlock& AAddress);
};

static_assert(sizeof(TAccount) == 64);
static_assert(offsetof(TAccount, TxId) == 0);
static_assert(offsetof(TAccount, Address) == 8);
static_assert(offsetof(TAccount, PreviousHash) == 28);
static_assert(offsetof(TAccount, Pad1) == 60);

}  // namespace kelto
