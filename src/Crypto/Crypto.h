// The node's elliptic-curve routines (secp256k1, ECDSA over SHA-1, DER
// signatures), the hexadecimal helpers, the derivation of a key pair from a
// seed phrase, and the one process-wide lock LCS that all key routines share.
//
// Every routine except HexToBytes, BytesToHex, Sha256 and the address
// functions holds LCS for its whole run (RestorePublicKey for its
// RestorePublicKeyBytes step), and any thread may call it, but never while
// holding LCS (a plain lock: nothing takes it twice). While it holds LCS it
// takes no other lock, so LCS is always the innermost lock: it comes after any
// other lock of the node its caller holds (a chain file's, the balance
// cache's, those of src/Net); the balance cache's lock declares that order to
// the analysis. Output arguments are emptied before the lock is taken. The guarded
// routines catch every error and answer with their failure result (an empty
// array, an empty text or false) without any message; GenECDSAKeysOnPhrase
// passes errors on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Platform/Sync.h"
#include "Platform/Text.h"

namespace kelto {

// The curve of every key and signature (SEC 2).
inline constexpr std::string_view CurveName = "secp256k1";
// The signer mechanism: ECDSA over the SHA-1 digest of the data, DER output.
inline constexpr std::string_view SigningAlgo = "SHA-1withECDSA";

// The process-wide lock of the key routines. Constant-initialised and never
// torn down, so it is usable before InitCrypto and while the process ends.
extern Mutex LCS;
// Module start-up: builds the curve context under LCS. Called once by the
// entry (InitModules); safe to call again.
void InitCrypto() LOCKS_EXCLUDED(LCS);

// Text of L characters (UTF-16 units) -> L / 2 bytes; byte k is read from
// the characters at indexes 2k and 2k + 1, each [0-9a-fA-F]; an odd last
// character is never read, whatever it is. No prefix is skipped.
// Raises EConvertError for the first pair that is not two hexadecimal digits.
TBytes HexToBytes(const std::string& HexStr);
// Two upper-case hexadecimal digits per byte; an empty array gives "".
std::string BytesToHex(const TBytes& Bytes);

// SHA-256 of the bytes: the hash of every chain record and the first step of
// a seed phrase's key. Takes no lock.
void Sha256(const uint8_t* AData, size_t ASize, uint8_t (&ADigest)[32]);

// DER signature (at most 72 bytes) of SHA-1 of InputBytes with the private key
// PrivKey (unsigned big-endian, any length; d must lie in 1..N-1). A fresh random
// nonce on every call. Empty on any failure.
TBytes ECDSASignBytes(const TBytes& InputBytes, const TBytes& PrivKey) LOCKS_EXCLUDED(LCS);
// As ECDSASignBytes over the one-byte-per-character bytes of InputText; Sign
// becomes the upper-case hexadecimal of the DER signature, or empty on failure.
void ECDSASignText(const std::string& InputText, const TBytes& PrivKey, std::string& Sign) LOCKS_EXCLUDED(LCS);

// The phrase-derived key pair; stands for IAsymmetricCipherKeyPair.
struct TKeyPair {
  TBytes PrivateKey;  // d: 32 bytes, big-endian (leading zero bytes kept)
  TBytes PublicKey;   // Q = d*G: 65 bytes, 04 | X | Y
};
using IAsymmetricCipherKeyPair = std::shared_ptr<TKeyPair>;

// KeyPair becomes the key pair of Phrase, the same for the same text on
// every node. The text is used unchanged. Errors pass to the caller with KeyPair empty.
void GenECDSAKeysOnPhrase(const std::string& Phrase, IAsymmetricCipherKeyPair& KeyPair) LOCKS_EXCLUDED(LCS);

// PubKey becomes the 65 bytes 04 | X | Y of the uncompressed public key of
// the private key PrivKey (unsigned big-endian, any length). False with PubKey
// empty when d lies outside 1..N-1.
bool RestorePublicKeyBytes(const TBytes& PrivKey, TBytes& PubKey) LOCKS_EXCLUDED(LCS);
// The key-text form of RestorePublicKeyBytes: the private key text is read by
// HexToBytes and PubKey becomes "04" + 128 lower-case digits. False with
// PubKey empty on any failure (bad hex, d outside 1..N-1).
bool RestorePublicKey(const std::string& PrivKey, std::string& PubKey) LOCKS_EXCLUDED(LCS);

// An address is the last 20 bytes of a public key's 65-byte uncompressed form
// (04 | X | Y), with no hashing; its text is "0x" and 40 lower-case digits.
inline constexpr size_t PublicKeySize = 65;
inline constexpr size_t AddressSize = 20;
// The address of APubKey; ERangeError unless it holds PublicKeySize bytes.
std::array<uint8_t, AddressSize> KeyAddress(std::span<const uint8_t> APubKey);
std::string KeyAddressText(std::span<const uint8_t> APubKey);

// True exactly when Sign is the strict DER form of a valid signature of SHA-1 of
// InputBytes under PubKey (SEC 1: 33-byte compressed, 65-byte uncompressed or
// hybrid). Either half of s is accepted. Never raises.
bool ECDSACheckBytesSign(const TBytes& InputBytes, const TBytes& Sign, const TBytes& PubKey)
    LOCKS_EXCLUDED(LCS);
// As ECDSACheckBytesSign over the one-byte-per-character bytes of InputText, the
// signature given as hexadecimal text (read like HexToBytes; a bad pair gives false).
bool ECDSACheckTextSign(const std::string& InputText, const std::string& Sign, const TBytes& PubKey)
    LOCKS_EXCLUDED(LCS);

}  // namespace kelto
