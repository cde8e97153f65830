/*
 * Thin delegations: an address comes from KeyAddress, the next account id from the record count of
 * "address.db", and look-ups go through the account index.
 */
#include "Blockchain/BlockchainAddress.h"

#include "Blockchain/BlockchainAddressIndex.h"
#include "Crypto/Crypto.h"

namespace kelto {

TAddressBlock TPubKeyToAddress::Address(const TPublicKeyBlock& AKey) { return TAddressBlock{KeyAddress(AKey.Data)}; }

uint64_t TAccount::NextId() { return TMemBlock<TAccount>::RecordsCount(Filename); }

// Served from the in-memory index, which reads "address.db" again whenever its identity, size or
// times have changed since it last looked.
uint64_t TAccount::GetAddressId(const TAddressBlock& AAddress) { return AccountIndexFind(Filename, AAddress); }

}  // namespace kelto
