// TZipReader: an update package's ZIP archive opened for reading, closed on
// every path. It answers the questions the installation asks before anything
// is written (are all names safe, is there a link, how much does it unpack to,
// are all entries whole) and extracts an entry through a TAtomicFile, so that
// an entry counts only once it was read to its end, no longer than its
// directory says, and its CRC checked.
//
// One object belongs to one thread.
#pragma once

#include <sys/types.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kelto {

class TZipReader {
 public:
  // Raises EInOutError when the file is no archive libzip can read.
  explicit TZipReader(const std::string& APath);
  ~TZipReader();
  TZipReader(const TZipReader&) = delete;
  TZipReader& operator=(const TZipReader&) = delete;

  // AOnBlock runs before every block an entry's read brings, and may raise
  // to abandon the read.
  void SetCheck(std::function<void()> AOnBlock) { FOnBlock = std::move(AOnBlock); }

  zip_uint64_t Count() const;
  std::string Name(zip_uint64_t AIndex) const;
  bool IsLink(zip_uint64_t AIndex) const;
  // Raises EInOutError naming the first entry whose name is not safe
  // (SafeEntryName) or that is a link, with APackage as the archive's name.
  void CheckSafe(const std::string& APackage) const;
  // The size of all entries unpacked, as the archive's directory states it.
  uint64_t UnpackedSize() const;
  // The index of the entry named exactly AName; Count() when there is none.
  zip_uint64_t Find(const std::string& AName) const;
  // Reads the entry to its end, checking its size and CRC; raises EInOutError
  // when it is damaged.
  void Verify(zip_uint64_t AIndex);
  // Extracts the entry to APath with AMode; with ARetryAfter a failed rename
  // onto APath is tried once more after that time.
  void Extract(zip_uint64_t AIndex, const std::string& APath, mode_t AMode,
               std::chrono::milliseconds ARetryAfter = std::chrono::milliseconds(0));

 private:
  // Streams the entry into AConsume, in blocks.
  template <typename F>
  void Read(zip_uint64_t AIndex, F AConsume);

  zip_t* FZip = nullptr;
  std::function<void()> FOnBlock;
};

}  // namespace kelto
