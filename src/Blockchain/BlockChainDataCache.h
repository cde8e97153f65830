// The balance cache: per address, the running totals of the transactions the
// node appended to "txn.db" during this run (staked, withdrawn, received and
// spent per token) and the id of its latest transaction. It lives in memory
// only and starts empty.
//
// Keys are "<40 upper-case hex digits>~<name number>~<token id>". One
// re-entrant lock covers every operation as a whole, so a reader sees a
// transaction either not at all or completely applied; a transaction that
// cannot be applied (a negative field, an overflow) changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainTxn.h"
#include "Platform/Locks.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

enum TCacheDataName : uint8_t {
  cdnIncStakeSum = 0,
  cdnDecStakeSum = 1,
  cdnBlockId = 2,
  cdnIncBalance = 3,
  cdnDecBalance = 4,
};

class TDataCahe {
 public:
  // cdnBlockId replaces the entry; every other name adds to it (EIntOverflow
  // beyond 2^64 - 1, the entry unchanged).
  void UpdateCache(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t AValue, uint64_t ATokenId);
  // Applies transaction ATxId: its amount by type, the sender's fee, and both
  // parties' latest id. A negative Amount, TokenId, Fee1 or TokenFee1Id raises
  // ERangeError, an overflow EIntOverflow; either way nothing is applied.
  void UpdateCache(const TMemBlock<TTxn>& ATxn, uint64_t ATxId);
  // All ones when the address has no transaction here.
  uint64_t GetLastTxId(const TAddressBlock& AAddress);
  // Staked minus withdrawn; EAssertionFailed when withdrawn exceeds staked.
  uint64_t GetStakeBalance(const TAddressBlock& AAddress);
  // Received minus spent, and for token 0 minus the stake; EAssertionFailed
  // when a subtraction would go below zero.
  uint64_t GetTokenBalance(const TAddressBlock& AAddress, uint64_t ATokenId);
  // Replays "txn.db" from its first record.
  void Init();

  static std::string Key(const TAddressBlock& AAddress, TCacheDataName ADataName, uint64_t ATokenId);

 private:
  uint64_t ValueOf(const std::string& AKey) EXCLUSIVE_LOCKS_REQUIRED(FLock);

  TCriticalSection FLock;
  std::unordered_map<std::string, uint64_t> FData GUARDED_BY(FLock);
};

// Made by InitChainData and never freed.
extern TDataCahe* DataCache;

}  // namespace kelto
