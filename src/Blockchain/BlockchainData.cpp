#include "Blockchain/BlockchainData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "Crypto/Crypto.h"
#include "Platform/Checked.h"
#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/HexCodec.h"
#include "Platform/Text.h"

namespace kelto {

TCSMap* CSMap = nullptr;

namespace {


// Closes the descriptor on every way out.
class TFd {
 public:
  explicit TFd(int AFd) : FFd(AFd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  // The descriptor is someone else's to close from now on.
  void Release() { FFd = -1; }

 private:
  int FFd;
};

Mutex& FileLock(const std::string& AFilename) { return blockdata::LockOfFile(AFilename); }

// The ASize bytes at AOffset; fewer only where the file ends sooner.
TBytes ReadAt(int AFd, uint64_t AOffset, size_t ASize) {
  TBytes result(ASize);
  size_t got = 0;
  while (got < ASize) {
    const ssize_t r = ::pread(AFd, result.data() + got, ASize - got, static_cast<off_t>(AOffset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw EStreamError("Stream read error");
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  result.resize(got);
  return result;
}

// Opens an existing regular file; no creation, no truncation. Anything else at
// the path (a FIFO swapped in while the node runs) is refused without blocking.
int OpenExisting(const std::string& AFilename, int AFlags) {
  int err = 0;
  const int fd = OpenRegularFile(AFilename, AFlags, 0, err);
  if (fd < 0) throw EFOpenError("Cannot open file \"" + AFilename + "\". " + ErrnoText(err));
  return fd;
}

uint64_t FileSize(int AFd) {
  struct stat st;
  if (::fstat(AFd, &st) != 0) throw EStreamError("Stream read error");
  return static_cast<uint64_t>(st.st_size);
}

// The append hooks by path. Its lock is taken alone: under a chain file's
// lock and the index's, and around nothing.
struct TAppendHooks {
  Mutex Lock;
  std::unordered_map<std::string, blockdata::TAppendHook> ByPath GUARDED_BY(Lock);
};

TAppendHooks& AppendHooks() {
  static TAppendHooks hooks;
  return hooks;
}

blockdata::TAppendHook AppendHookOf(const std::string& AFilename) {
  TAppendHooks& hooks = AppendHooks();
  MutexLock lock(hooks.Lock);
  const auto it = hooks.ByPath.find(AFilename);
  return it == hooks.ByPath.end() ? nullptr : it->second;
}

}  // namespace

namespace blockdata {

Mutex& LockOfFile(const std::string& AFilename) {
  KELTO_ASSERT(CSMap != nullptr);
  return CSMap->LockOf(AFilename);
}

void SetAppendHook(const std::string& AFilename, TAppendHook AHook) {
  TAppendHooks& hooks = AppendHooks();
  MutexLock lock(hooks.Lock);
  if (AHook)
    hooks.ByPath[AFilename] = AHook;
  else
    hooks.ByPath.erase(AFilename);
}

namespace {

void FillStamp(const struct stat& st, TFileStamp& AStamp) {
  AStamp.Device = static_cast<uint64_t>(st.st_dev);
  AStamp.Inode = static_cast<uint64_t>(st.st_ino);
  AStamp.Size = static_cast<uint64_t>(st.st_size);
  AStamp.Modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  AStamp.Changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

bool StampOf(int AFd, TFileStamp& AStamp) {
  struct stat st;
  if (::fstat(AFd, &st) != 0) return false;
  FillStamp(st, AStamp);
  return true;
}

bool StampOf(const std::string& APath, TFileStamp& AStamp) {
  struct stat st;
  if (::stat(APath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FillStamp(st, AStamp);
  return true;
}

void ImageFromHex(std::string_view AHexStr, uint8_t* ADest, size_t ASize) {
  while (AHexStr.size() >= 2 && AHexStr[0] == '0' && AHexStr[1] == 'x') AHexStr.remove_prefix(2);
  KELTO_ASSERT(AHexStr.size() == 2 * ASize);
  KELTO_ASSERT(DecodeHexPairs(AHexStr, ADest, ASize) == ASize);
}

void ImageFromBytes(const TBytes& ABytes, uint8_t* ADest, size_t ASize) {
  KELTO_ASSERT(ABytes.size() == ASize);
  std::memcpy(ADest, ABytes.data(), ASize);
}

std::string ImageToHex(const uint8_t* AImage, size_t ASize) { return HexText(AImage, ASize); }

TBytes Hash(const uint8_t* AData, size_t ASize) {
  uint8_t digest[32];
  Sha256(AData, ASize, digest);
  return TBytes(digest, digest + sizeof digest);
}

uint64_t RecordsCount(const std::string& AFilename, size_t ARecordSize) {
  MutexLock lock(FileLock(AFilename));
  struct stat st;
  if (::stat(AFilename.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const auto size = static_cast<uint64_t>(st.st_size);
  KELTO_ASSERT(size % ARecordSize == 0);
  return size / ARecordSize;
}

TBytes ByteArrayFromFile(const std::string& AFilename, int32_t AIdFrom, int32_t AAmount, size_t ARecordSize) {
  // No caller passes a negative index or count; refuse one before touching anything.
  if (AIdFrom < 0 || AAmount < 0) throw ERangeError();
  MutexLock lock(FileLock(AFilename));
  TFd fd(OpenExisting(AFilename, O_RDONLY));
  const uint64_t size = FileSize(fd.Get());
  const uint64_t from = static_cast<uint64_t>(AIdFrom) * ARecordSize;
  KELTO_ASSERT(size > from);
  // Never allocate more than the file can supply, whatever count was asked for.
  const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(AAmount) * ARecordSize, size - from);
  TBytes result = ReadAt(fd.Get(), from, static_cast<size_t>(wanted));
  KELTO_ASSERT(result.size() % ARecordSize == 0);
  return result;
}

namespace {

// Appends AData to the open chain file, under the file's lock.
void AppendUnderLock(const TFd& fd, const std::string& AFilename, const TBytes& AData, size_t ARecordSize)
    EXCLUSIVE_LOCKS_REQUIRED(FileLock(AFilename)) {
  TFileStamp before;
  if (!StampOf(fd.Get(), before)) throw EStreamError("Stream read error");
  const uint64_t size = before.Size;
  KELTO_ASSERT(size % ARecordSize == 0);
  // A short or failed write must not leave a torn record behind: every later
  // count and append of the file would fail. Cut back to the old size instead.
  size_t done = 0;
  while (done < AData.size()) {
    const ssize_t w =
        ::pwrite(fd.Get(), AData.data() + done, AData.size() - done, static_cast<off_t>(size + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The cause goes with the error (a full disk, a file too large), so
      // the operator reads what to mend. A file that takes nothing is full.
      const int err = w < 0 ? errno : ENOSPC;
      while (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0 && errno == EINTR) {
      }
      throw EStreamError("Stream write error: " + ErrnoText(err));
    }
    done += static_cast<size_t>(w);
  }
  // A view of the file follows the node's own appends; one it cannot follow
  // (the stamp cannot be taken) it reads again when next asked.
  if (const TAppendHook hook = AppendHookOf(AFilename)) {
    TFileStamp after;
    if (!StampOf(fd.Get(), after)) after = TFileStamp{};
    hook(AFilename, before, after, AData);
  }
}

}  // namespace

void ByteArrayToFile(const std::string& AFilename, const TBytes& AData, size_t ARecordSize) {
  if (AData.empty()) return;
  KELTO_ASSERT(AData.size() % ARecordSize == 0);
  MutexLock lock(FileLock(AFilename));
  TFd fd(OpenExisting(AFilename, O_WRONLY));
  AppendUnderLock(fd, AFilename, AData, ARecordSize);
}

std::shared_ptr<const TAppendedFile> ByteArrayToFileKeptOpen(const std::string& AFilename, const TBytes& AData,
                                                             size_t ARecordSize) {
  KELTO_ASSERT(AData.size() % ARecordSize == 0);
  MutexLock lock(FileLock(AFilename));
  TFd fd(OpenExisting(AFilename, O_RDWR));
  if (!AData.empty()) AppendUnderLock(fd, AFilename, AData, ARecordSize);
  // Should this fail (memory), the descriptor is still closed on the way out.
  auto kept = std::make_shared<const TAppendedFile>(fd.Get());
  fd.Release();
  return kept;
}

TAppendedFile::~TAppendedFile() {
  if (FFd >= 0) ::close(FFd);
}

TBytes TAppendedFile::Read(uint64_t AOffset, size_t ASize) const { return ReadAt(FFd, AOffset, ASize); }

TBytes ReadRecord(const std::string& AFilename, uint64_t AId, size_t ARecordSize) {
  if (AId > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) throw ERangeError();
  return ByteArrayFromFile(AFilename, static_cast<int32_t>(AId), 1, ARecordSize);
}

}  // namespace blockdata

TSign TSign::FromBytes(const TBytes& ABytes) {
  TSign s;
  if (ABytes.empty()) return s;
  KELTO_ASSERT(ABytes.size() <= s.Data.size());
  std::memcpy(s.Data.data() + s.Data.size() - ABytes.size(), ABytes.data(), ABytes.size());
  return s;
}

TSign TSign::FromHex(std::string_view AHexStr) {
  KELTO_ASSERT(AHexStr.size() % 2 == 0);
  TBytes bytes(AHexStr.size() / 2);
  KELTO_ASSERT(DecodeHexPairs(AHexStr, bytes.data(), bytes.size()) == bytes.size());
  return FromBytes(bytes);
}

TBytes TSign::ToBytes() const {
  const auto first = std::find_if(Data.begin(), Data.end(), [](uint8_t b) { return b != 0; });
  return TBytes(first, Data.end());
}

std::string TSign::ToHex() const { return blockdata::ImageToHex(Data.data(), Data.size()); }

TDateTime LocalTimeToDateTime(const std::tm& ATime, int AMilliseconds) {
  using namespace std::chrono;
  const year_month_day date{year{ATime.tm_year + 1900}, month{static_cast<unsigned>(ATime.tm_mon + 1)},
                            day{static_cast<unsigned>(ATime.tm_mday)}};
  const auto days = (sys_days{date} - sys_days{year{1899} / December / 30}).count();
  const int64_t ms =
      ((static_cast<int64_t>(ATime.tm_hour) * 60 + ATime.tm_min) * 60 + ATime.tm_sec) * 1000 + AMilliseconds;
  return static_cast<double>(days) + static_cast<double>(ms) / 86400000.0;
}

TDateTime NowDateTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  return LocalTimeToDateTime(local, static_cast<int>(ts.tv_nsec / 1000000));
}

uint64_t CalculateFee(uint64_t ASendValue) {
  const uint64_t f = ASendValue / 1000;
  if (f < 10000) return 10000;
  if (f > 10000000) return 10000000;
  return f;
}

Mutex& TCSMap::LockOf(const std::string& AFilename) {
  MutexLock guard(FGuard);
  auto& slot = FLocks[AFilename];
  if (!slot) slot = std::make_unique<Mutex>();
  return *slot;
}

void TCSMap::Enter(const std::string& AFilename) {
  // The path's lock is waited for outside the map's guard, so one busy file
  // never holds up the others.
  LockOf(AFilename).lock();
}

void TCSMap::Leave(const std::string& AFilename) {
  Mutex* path;
  {
    MutexLock guard(FGuard);
    const auto it = FLocks.find(AFilename);
    KELTO_ASSERT(it != FLocks.end());
    path = it->second.get();
  }
  path->unlock();
}

}  // namespace kelto
