// Fixed-size value blocks and the chain files.
//
// TMemBlock<T> holds one value of a fixed-size, trivially copyable type T (a
// byte array or a chain record) and converts its raw n-byte image to and from
// hexadecimal text and byte arrays, compares and hashes it. Conversions that
// get bad input raise EAssertionFailed; nothing is half converted.
//
// The same template carries the record-file operations of the chain files:
// headerless files of n-byte records, record i at offset i * n. Every count,
// read and append holds the lock that CSMap keeps for the file's path, so
// callers must always pass the very path variables of the record types.
// InitChainData (BlockchainStartup.h) must have run before any record-file
// operation. Any thread may call them, but never while it holds a chain
// file's lock. A view derived from a file (the index of "address.db") follows
// its appends through a hook it sets for the file's path (SetAppendHook).
//
// Lock order: a chain file's lock is held only inside one record-file
// operation, which takes no other lock but, for an append, the hooks' own
// lock (taken alone) and what the path's hook takes (the index's lock); so it
// comes after every lock its callers hold (the chain sync's in src/Net) and
// before the index's lock and LCS (Crypto.h).
//
// TSign holds one DER signature right-aligned in 72 bytes.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "Platform/Sync.h"
#include "Platform/Text.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

// Records travel and lie on disk as their in-memory images.
static_assert(std::endian::native == std::endian::little);

// Internal helpers of the blocks and the chain files; the templates below are
// thin typed wrappers around them.
namespace blockdata {
void ImageFromHex(std::string_view AHexStr, uint8_t* ADest, size_t ASize);
void ImageFromBytes(const TBytes& ABytes, uint8_t* ADest, size_t ASize);
std::string ImageToHex(const uint8_t* AImage, size_t ASize);
TBytes Hash(const uint8_t* AData, size_t ASize);

uint64_t RecordsCount(const std::string& AFilename, size_t ARecordSize);
TBytes ByteArrayFromFile(const std::string& AFilename, int32_t AIdFrom, int32_t AAmount, size_t ARecordSize);
void ByteArrayToFile(const std::string& AFilename, const TBytes& AData, size_t ARecordSize);
TBytes ReadRecord(const std::string& AFilename, uint64_t AId, size_t ARecordSize);

// A chain file kept open after an append, to read back what was appended:
// whatever becomes of the file's name meanwhile, and without a descriptor of
// its own to find later. Reads take no lock (appended records never change
// in place). Any thread.
class TAppendedFile {
 public:
  explicit TAppendedFile(int AFd) : FFd(AFd) {}
  ~TAppendedFile();
  TAppendedFile(const TAppendedFile&) = delete;
  TAppendedFile& operator=(const TAppendedFile&) = delete;
  // The ASize bytes from AOffset on; fewer only where the file ends sooner.
  // EStreamError when the file cannot be read.
  TBytes Read(uint64_t AOffset, size_t ASize) const;

 private:
  const int FFd;
};

// ByteArrayToFile, which also returns the file kept open for reading.
std::shared_ptr<const TAppendedFile> ByteArrayToFileKeptOpen(const std::string& AFilename, const TBytes& AData,
                                                             size_t ARecordSize);

// The lock of a chain file's path (CSMap's), for the file's derived views that
// must stay in step with it: the index of "address.db".
Mutex& LockOfFile(const std::string& AFilename);

// What a file looked like at one moment. A write through the record-file
// operations, or behind the node's back, changes it (but for a rewrite of the
// same size within the file system's time resolution).
struct TFileStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Size = 0;
  int64_t Modified = 0;  // nanoseconds
  int64_t Changed = 0;   // nanoseconds
  friend bool operator==(const TFileStamp&, const TFileStamp&) = default;
};
// False when the descriptor cannot be looked at.
bool StampOf(int AFd, TFileStamp& AStamp);
// False when no regular file is at the path (links followed).
bool StampOf(const std::string& APath, TFileStamp& AStamp);

// Called after every append through the record-file operations to the path it
// was set for, under the file's lock (so it sees the appends in file order),
// with the file's stamps before and after the write (after all zeros when it
// cannot be taken) and the records written. It must not raise nor take a
// chain file's lock.
using TAppendHook = void (*)(const std::string& APath, const TFileStamp& ABefore, const TFileStamp& AAfter,
                             const TBytes& AData);
// Sets the path's hook, replacing the one it had; nullptr removes it. Any
// thread, holding a chain file's lock or not.
void SetAppendHook(const std::string& AFilename, TAppendHook AHook);
}  // namespace blockdata

template <typename T>
struct TMemBlock {
  static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>);
  static constexpr size_t Size = sizeof(T);

  T Data{};

  // Text: any number of leading "0x" pairs, then exactly 2n hexadecimal digits.
  static TMemBlock FromHex(std::string_view AHexStr) {
    TMemBlock b;
    blockdata::ImageFromHex(AHexStr, b.Image(), Size);
    return b;
  }
  // Exactly n bytes.
  static TMemBlock FromBytes(const TBytes& ABytes) {
    TMemBlock b;
    blockdata::ImageFromBytes(ABytes, b.Image(), Size);
    return b;
  }
  // 2n upper-case digits, no prefix.
  std::string ToHex() const { return blockdata::ImageToHex(Image(), Size); }
  TBytes ToBytes() const { return TBytes(Image(), Image() + Size); }
  // SHA-256 of the whole image, 32 bytes.
  TBytes Hash() const { return blockdata::Hash(Image(), Size); }

  // Byte for byte, padding included.
  friend bool operator==(const TMemBlock& a, const TMemBlock& b) {
    return std::memcmp(&a.Data, &b.Data, Size) == 0;
  }

  const uint8_t* Image() const { return reinterpret_cast<const uint8_t*>(&Data); }
  uint8_t* Image() { return reinterpret_cast<uint8_t*>(&Data); }

  // Record-file operations (see the header comment).
  // 0 for a missing file; a size that is not whole records is an assertion failure.
  static uint64_t RecordsCount(const std::string& AFilename) {
    return blockdata::RecordsCount(AFilename, Size);
  }
  // Up to AAmount whole records from AIdFrom on; AIdFrom must lie inside the file.
  static TBytes ByteArrayFromFile(const std::string& AFilename, int32_t AIdFrom, int32_t AAmount) {
    return blockdata::ByteArrayFromFile(AFilename, AIdFrom, AAmount, Size);
  }
  // Appends whole records to an existing file; on any failure the file keeps
  // its old size (SIGXFSZ must be ignored for a write past the file-size
  // limit to fail rather than end the process: InitModules does).
  static void ByteArrayToFile(const std::string& AFilename, const TBytes& AData) {
    blockdata::ByteArrayToFile(AFilename, AData, Size);
  }
  // Record AId; ids above 2147483647 raise ERangeError.
  static TMemBlock ReadFromFile(const std::string& AFilename, uint64_t AId) {
    return FromBytes(blockdata::ReadRecord(AFilename, AId, Size));
  }
  // Appends this block.
  void SaveToFile(const std::string& AFilename) const { ByteArrayToFile(AFilename, ToBytes()); }
  // SHA-256 of the last record, or 32 zero bytes for an empty or missing file.
  static TBytes LastHash(const std::string& AFilename) {
    const uint64_t count = RecordsCount(AFilename);
    if (count == 0) return TBytes(32, 0);
    return ReadFromFile(AFilename, count - 1).Hash();
  }
};

// A SHA-256 value or a secp256k1 private key.
using THashBlock = TMemBlock<std::array<uint8_t, 32>>;

// A DER signature of N <= 72 bytes in the last N bytes of Data, zeros before it;
// all zeros hold no signature.
struct TSign {
  std::array<uint8_t, 72> Data{};

  // More than 72 bytes is an assertion failure; the empty array gives zeros.
  static TSign FromBytes(const TBytes& ABytes);
  // Pairs of digits, then as FromBytes; odd length or a non-digit is an assertion failure.
  static TSign FromHex(std::string_view AHexStr);
  // From the first non-zero byte to the end.
  TBytes ToBytes() const;
  // All 144 digits, upper case.
  std::string ToHex() const;

  friend bool operator==(const TSign& a, const TSign& b) { return a.Data == b.Data; }
};
static_assert(sizeof(TSign) == 72 && alignof(TSign) == 1);

// Days since 1899-12-30 00:00, the time of day as the fraction.
using TDateTime = double;

// The broken-down local time (fields as std::tm) plus milliseconds.
TDateTime LocalTimeToDateTime(const std::tm& ATime, int AMilliseconds);
// Now, by the local clock, to the millisecond.
TDateTime NowDateTime();

// The fee of a transfer: ASendValue / 1000, kept between 10000 and 10000000.
uint64_t CalculateFee(uint64_t ASendValue);

// One plain lock per chain-file path, made on first use and never removed
// (nothing takes a file's lock twice: each record-file operation takes it once
// and calls nothing that takes it again). Any thread may call any operation.
class TCSMap {
 public:
  // The lock of the path; two threads asking for a new path get the same lock.
  Mutex& LockOf(const std::string& AFilename) LOCKS_EXCLUDED(FGuard);
  // Enter and Leave name the lock by its path, which the analysis cannot
  // follow; the record-file operations hold LockOf's result by scope instead.
  void Enter(const std::string& AFilename) NO_THREAD_SAFETY_ANALYSIS;
  // A path never entered is an assertion failure.
  void Leave(const std::string& AFilename) NO_THREAD_SAFETY_ANALYSIS;

 private:
  // Held only to find or add a path's lock. Leave takes it while it holds a
  // path's lock, so the path locks come first.
  Mutex FGuard;
  std::unordered_map<std::string, std::unique_ptr<Mutex>> FLocks GUARDED_BY(FGuard);
};

// Made by InitChainData (BlockchainStartup.h), before any other thread runs,
// and never freed; read-only after.
extern TCSMap* CSMap;

}  // namespace kelto
