// The reward record of "reward.db". The node stores and serves rewards as
// received and reads none of their fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Blockchain/BlockchainData.h"

namespace kelto {

// A raw byte: values other than the named ones are kept as they arrive.
enum TRewardType : uint8_t { rtTxnFee = 0, rtVellumMint = 1 };

// 64 bytes, little-endian.
struct TReward {
  TRewardType RewardType = rtTxnFee;
  uint8_t Pad1[7]{};
  uint64_t RecieverAddressId = 0;
  uint64_t Amount = 0;
  uint64_t TxnId = 0;
  THashBlock PreviousHash;

  // Path of "reward.db", set by InitChainData and read-only afterwards.
  static inline std::string FileName;

  static uint64_t NextId();
};

static_assert(sizeof(TReward) == 64);
static_assert(offsetof(TReward, RewardType) == 0);
static_assert(offsetof(TReward, Pad1) == 1);
static_assert(offsetof(TReward, RecieverAddressId) == 8);
static_assert(offsetof(TReward, Amount) == 16);
static_assert(offsetof(TReward, TxnId) == 24);
static_assert(offsetof(TReward, PreviousHash) == 32);

}  // namespace kelto
