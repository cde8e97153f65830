/*
 * Wraps a libzip archive opened read-only. The constructor opens it or raises with libzip's text
 * for the error, and the destructor discards it without writing anything back. CheckSafe,
 * UnpackedSize and Find work from each entry's name, attributes and stated size. Verify and
 * Extract share Read, which streams an entry in 64 KiB blocks, runs the check hook before each
 * block and holds the byte count to the stated size. Extract writes through a TAtomicFile and
 * commits only after Read returns.
 */
#include "Update/UpdateZip.h"

#include <sys/stat.h>

#include <memory>

#include "Platform/AtomicFile.h"
#include "Platform/Exceptions.h"
#include "Update/UpdatePaths.h"
#include "Update/UpdateTypes.h"

namespace kelto {

namespace {

[[noreturn]] void ReadFailure(const std::string& AWhy) { throw EInOutError("Cannot read the package: " + AWhy); }

}  // namespace

TZipReader::TZipReader(const std::string& APath) {
  int err = 0;
  FZip = zip_open(APath.c_str(), ZIP_RDONLY, &err);
  if (!FZip) {
    zip_error_t error;
    // libzip gives the open failure only as a code; a zip_error_t built from it yields the text
    // and must be finished to release it.
    zip_error_init_with_code(&error, err);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw EInOutError("Cannot open the package \"" + APath + "\": " + text);
  }
}

TZipReader::~TZipReader() { zip_discard(FZip); }

zip_uint64_t TZipReader::Count() const { return static_cast<zip_uint64_t>(zip_get_num_entries(FZip, 0)); }

std::string TZipReader::Name(zip_uint64_t AIndex) const {
  const char* name = zip_get_name(FZip, AIndex, ZIP_FL_ENC_RAW);
  if (!name) ReadFailure(zip_strerror(FZip));
  return name;
}

bool TZipReader::IsLink(zip_uint64_t AIndex) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // An entry without stored attributes is not taken for a link.
  if (zip_file_get_external_attributes(FZip, AIndex, 0, &system, &attributes) != 0) return false;
  // Unix archivers keep st_mode in the upper 16 bits: attributes 0xA1FF0000 shift to 0120777,
  // whose S_IFMT bits equal S_IFLNK.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

void TZipReader::CheckSafe(const std::string& APackage) const {
  for (zip_uint64_t i = 0; i < Count(); ++i) {
    const std::string name = Name(i);
    if (!SafeEntryName(name))
      throw EInOutError("The package \"" + APackage + "\" holds an unsafe entry name \"" + name + "\"");
    if (IsLink(i)) throw EInOutError("The package \"" + APackage + "\" holds a link \"" + name + "\"");
  }
}

uint64_t TZipReader::UnpackedSize() const {
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < Count(); ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(FZip, i, 0, &stat) != 0) ReadFailure(zip_strerror(FZip));
    if (!(stat.valid & ZIP_STAT_SIZE)) ReadFailure("an entry without a size");
    // No sum of sizes that the archive can state overflows.
    if (stat.size > UINT64_MAX - total) return UINT64_MAX;
    total += stat.size;
  }
  return total;
}

zip_uint64_t TZipReader::Find(const std::string& AName) const {
  for (zip_uint64_t i = 0; i < Count(); ++i)
    if (Name(i) == AName) return i;
  // Count() as the not-found answer cannot clash with a real index, which is always below it.
  return Count();
}

template <typename F>
void TZipReader::Read(zip_uint64_t AIndex, F AConsume) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(FZip, AIndex, 0, &stat) != 0) ReadFailure(zip_strerror(FZip));
  if (!(stat.valid & ZIP_STAT_SIZE)) ReadFailure("an entry without a size");
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(FZip, AIndex, 0), zip_fclose);
  if (!file) ReadFailure(zip_strerror(FZip));
  char buffer[65536];
  zip_uint64_t total = 0;
  while (true) {
    if (FOnBlock) FOnBlock();
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) ReadFailure(zip_file_strerror(file.get()));
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    // An entry that inflates beyond its stated size is cut at once.
    if (total > stat.size) ReadFailure("size mismatch");
    AConsume(buffer, static_cast<size_t>(n));
  }
  // An entry that ends short of its stated size also fails, after its blocks were already
  // consumed.
  if (total != stat.size) ReadFailure("size mismatch");
}

void TZipReader::Verify(zip_uint64_t AIndex) {
  Read(AIndex, [](const char*, size_t) {});
}

void TZipReader::Extract(zip_uint64_t AIndex, const std::string& APath, mode_t AMode,
                         std::chrono::milliseconds ARetryAfter) {
  TAtomicFile pending(APath, AMode, PackageFileFailure);
  Read(AIndex, [&pending](const char* AData, size_t ASize) { pending.Write(AData, ASize); });
  // Commit is reached only after Read returned without raising.
  pending.Commit(ARetryAfter);
}

}  // namespace kelto
