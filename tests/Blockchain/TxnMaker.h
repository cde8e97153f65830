// Transactions made up for the chain data's tests: only the fields the
// balance cache reads are set.
#pragma once

#include <cstdint>
#include <limits>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainTxn.h"

namespace kelto::testing {

// The chain data's "none": no latest transaction, no account.
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

inline TMemBlock<TTxn> Tx(TTxnType AType, const TAddressBlock& AFrom, const TAddressBlock& ATo, int64_t AAmount,
                          int32_t AToken, int64_t AFee, int32_t AFeeToken = 0) {
  TMemBlock<TTxn> t;
  t.Data.TxnType = AType;
  t.Data.Sender.Address = AFrom;
  t.Data.Receiver.Address = ATo;
  t.Data.Amount = AAmount;
  t.Data.TokenId = AToken;
  t.Data.Fee.Fee1 = AFee;
  t.Data.Fee.TokenFee1Id = AFeeToken;
  return t;
}

}  // namespace kelto::testing
