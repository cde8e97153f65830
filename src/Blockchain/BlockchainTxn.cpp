/*
 * Builds, signs and checks transactions, and turns a transaction into a validation record. The
 * signed data is never assembled field by field: BytesToSign copies the record's first SignedSize
 * bytes straight from memory. CalculateSign, isSigned and both GetValidation overloads all work on
 * that copy, so the sender and each validator sign the same 208 bytes. CreateTx fills a zeroed
 * record from address.db and the balance cache, and sets the public key before signing.
 */
#include "Blockchain/BlockchainTxn.h"

#include <cstring>
#include <limits>

#include "Blockchain/BlockChainDataCache.h"
#include "Crypto/Crypto.h"
#include "Platform/Checked.h"
#include "Platform/Exceptions.h"

namespace kelto {

namespace {

// The public key of a private key, through the key routines.
TPublicKeyBlock DerivePublicKey(const THashBlock& APrivKey) {
  TBytes pubKey;
  KELTO_ASSERT(RestorePublicKeyBytes(APrivKey.ToBytes(), pubKey));
  return TPublicKeyBlock::FromBytes(pubKey);
}

}  // namespace

uint64_t TTxn::NextId() { return TMemBlock<TTxn>::RecordsCount(Filename); }

TBytes TTxn::BytesToSign() const {
  // The in-memory image is the file layout, with offsets fixed by the static_asserts. Any change
  // to a field below offset 208, padding included, changes the signature.
  const auto* image = reinterpret_cast<const uint8_t*>(this);
  return TBytes(image, image + SignedSize);
}

TSign TTxn::CalculateSign(const THashBlock& APrivKey) const {
  return TSign::FromBytes(ECDSASignBytes(BytesToSign(), APrivKey.ToBytes()));
}

void TTxn::SignWithKey(const THashBlock& APrivKey) { SenderSign = CalculateSign(APrivKey); }

bool TTxn::isSigned() const {
  return ECDSACheckBytesSign(BytesToSign(), SenderSign.ToBytes(), SenderPubKey.ToBytes());
}

TMemBlock<TValidation> TTxn::GetValidation(const THashBlock& AValidatorPrivKey) const {
  // The public key is derived on every call; a caller that already holds it uses the other
  // overload.
  return GetValidation(AValidatorPrivKey, DerivePublicKey(AValidatorPrivKey));
}

TMemBlock<TValidation> TTxn::GetValidation(const THashBlock& AValidatorPrivKey,
                                           const TPublicKeyBlock& AValidatorPubKey) const {
  TMemBlock<TValidation> result;
  // An address without an account record gives the maximum uint64 value, which the assertion
  // rejects.
  const uint64_t id = TAccount::GetAddressId(TPubKeyToAddress::Address(AValidatorPubKey));
  // A node without an account record cannot validate.
  KELTO_ASSERT(id != std::numeric_limits<uint64_t>::max());
  result.Data.SignerId = id;
  result.Data.SignerPubKey = AValidatorPubKey;
  // The validator signs the transaction's bytes, not the validation record's.
  result.Data.Sign = CalculateSign(AValidatorPrivKey);
  return result;
}

TMemBlock<TTxn> CreateTx(const TAddressBlock& ASenderAddr, const TAddressBlock& AReceiverAddr, uint64_t AValue,
                         uint64_t AFee, TTxnType ATxnType, int32_t ATokenId, const THashBlock& ASenderPrivKey,
                         bool isNeedSign) {
  TMemBlock<TTxn> result;
  TTxn& tx = result.Data;
  tx.TxnType = ATxnType;
  tx.TokenId = ATokenId;
  // Amount is signed, so a value of 2^63 or more raises ERangeError here.
  tx.Amount = CheckedCast<int64_t>(AValue);
  tx.Sender.Address = ASenderAddr;
  tx.Sender.AddressId = TAccount::GetAddressId(ASenderAddr);
  // Each party's latest transaction id is read from the balance cache at build time.
  tx.Sender.FromBlock = DataCache->GetLastTxId(ASenderAddr);
  tx.Receiver.Address = AReceiverAddr;
  tx.Receiver.AddressId = TAccount::GetAddressId(AReceiverAddr);
  tx.Receiver.FromBlock = DataCache->GetLastTxId(AReceiverAddr);
  // All ones selects the computed fee: 2^64-1 gives Fee1 = CalculateFee(AValue), while 5 gives
  // Fee1 = 5.
  if (AFee == std::numeric_limits<uint64_t>::max())
    tx.Fee = TFee(static_cast<int64_t>(CalculateFee(AValue)));
  else
    tx.Fee = TFee(CheckedCast<int64_t>(AFee));
  tx.CreatedAt = NowDateTime();
  if (isNeedSign) {
    // The key lies inside the signed bytes, so it goes in first.
    tx.SenderPubKey = DerivePublicKey(ASenderPrivKey);
    tx.SignWithKey(ASenderPrivKey);
    // Verifying at once turns a key that does not match its signature into EAssertionFailed.
    KELTO_ASSERT(tx.isSigned());
  }
  return result;
}

}  // namespace kelto
