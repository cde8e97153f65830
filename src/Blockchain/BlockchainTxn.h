// The transaction record of "txn.db" and the payload of transfer and
// validation requests, with its building, signing and checking.
//
// A TTxn is 336 zero bytes whenever one comes into existence; the node fills
// in only the fields it means, so everything else, padding included, stays
// zero. Received transactions are kept byte for byte. The signed part is the
// first 208 bytes (TxnType up to CreatedAt, padding included), which also
// holds SenderPubKey: set the key before signing.
//
// Signing and checking use the process-wide key routines; building reads
// "address.db" and the balance cache, so InitChainData must have run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainValidation.h"
#include "Platform/Text.h"

namespace kelto {

// A raw byte: values other than the named ones are kept as they arrive.
enum TTxnType : uint8_t { txSend = 0, txStake = 1, txUnStake = 2 };

// 40 bytes.
struct TTxnParty {
  TAddressBlock Address;
  uint8_t Pad1[4]{};
  uint64_t AddressId = 0;
  uint64_t FromBlock = 0;
};

// 32 bytes.
struct TFee {
  int64_t Fee1 = 0;
  int32_t TokenFee1Id = 0;
  uint8_t Pad1[4]{};
  int64_t Fee2 = 0;
  int32_t TokenFee2Id = 0;
  uint8_t Pad2[4]{};

  TFee() = default;
  // Fee1 is AFee, in token 0; everything else zero.
  explicit TFee(int64_t AFee) : Fee1(AFee) {}
};

// 336 bytes, little-endian.
struct TTxn {
  TTxnType TxnType = txSend;
  uint8_t Pad1[3]{};
  int32_t TokenId = 0;
  int64_t Amount = 0;
  TTxnParty Sender;
  TPublicKeyBlock SenderPubKey;
  uint8_t Pad2[7]{};
  TTxnParty Receiver;
  TFee Fee;
  TDateTime CreatedAt = 0;
  TSign SenderSign;
  uint64_t ValidationId = 0;
  uint64_t RewardId = 0;
  int64_t Reserv = 0;
  THashBlock PreviousHash;

  static constexpr size_t SignedSize = 208;

  // Path of "txn.db", set by InitChainData and read-only afterwards.
  static inline std::string Filename;

  static uint64_t NextId();

  // A copy of bytes 0..207.
  TBytes BytesToSign() const;
  // The signature of BytesToSign with APrivKey; all zeros when signing fails.
  TSign CalculateSign(const THashBlock& APrivKey) const;
  void SignWithKey(const THashBlock& APrivKey);
  // SenderSign verifies over BytesToSign with SenderPubKey.
  bool isSigned() const;
  // A validation record: this node's account id and key, and its signature of
  // this transaction's first 208 bytes. Does not check the sender's signature.
  // Raises EAssertionFailed when the key is bad or its address has no account.
  TMemBlock<TValidation> GetValidation(const THashBlock& AValidatorPrivKey) const;
  // The same, for a caller that already holds the validator's public key
  // (the node's own): it must be the key of AValidatorPrivKey.
  TMemBlock<TValidation> GetValidation(const THashBlock& AValidatorPrivKey,
                                       const TPublicKeyBlock& AValidatorPubKey) const;
};

static_assert(sizeof(TTxnParty) == 40);
static_assert(offsetof(TTxnParty, Address) == 0);
static_assert(offsetof(TTxnParty, Pad1) == 20);
static_assert(offsetof(TTxnParty, AddressId) == 24);
static_assert(offsetof(TTxnParty, FromBlock) == 32);

static_assert(sizeof(TFee) == 32);
static_assert(offsetof(TFee, Fee1) == 0);
static_assert(offsetof(TFee, TokenFee1Id) == 8);
static_assert(offsetof(TFee, Pad1) == 12);
static_assert(offsetof(TFee, Fee2) == 16);
static_assert(offsetof(TFee, TokenFee2Id) == 24);
static_assert(offsetof(TFee, Pad2) == 28);

static_assert(sizeof(TTxn) == 336);
static_assert(offsetof(TTxn, TxnType) == 0);
static_assert(offsetof(TTxn, Pad1) == 1);
static_assert(offsetof(TTxn, TokenId) == 4);
static_assert(offsetof(TTxn, Amount) == 8);
static_assert(offsetof(TTxn, Sender) == 16);
static_assert(offsetof(TTxn, SenderPubKey) == 56);
static_assert(offsetof(TTxn, Pad2) == 121);
static_assert(offsetof(TTxn, Receiver) == 128);
static_assert(offsetof(TTxn, Fee) == 168);
static_assert(offsetof(TTxn, CreatedAt) == 200);
static_assert(offsetof(TTxn, SenderSign) == 208);
static_assert(offsetof(TTxn, ValidationId) == 280);
static_assert(offsetof(TTxn, RewardId) == 288);
static_assert(offsetof(TTxn, Reserv) == 296);
static_assert(offsetof(TTxn, PreviousHash) == 304);
static_assert(offsetof(TTxn, CreatedAt) + sizeof(TDateTime) == TTxn::SignedSize);

// Builds a transaction: parties with their account ids and latest transaction
// ids, the fee (all ones: CalculateFee of AValue), the creation time, and,
// when isNeedSign, the sender's public key and signature. AValue or AFee of
// 2^63 or more raises ERangeError; a bad private key or a signature that does
// not verify raises EAssertionFailed.
TMemBlock<TTxn> CreateTx(const TAddressBlock& ASenderAddr, const TAddressBlock& AReceiverAddr, uint64_t AValue,
                         uint64_t AFee, TTxnType ATxnType, int32_t ATokenId, const THashBlock& ASenderPrivKey,
                         bool isNeedSign);

}  // namespace kelto
