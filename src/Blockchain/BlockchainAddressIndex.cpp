#include "Blockchain/BlockchainAddressIndex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "Blockchain/BlockchainDenseTable.h"
#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/Sync.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxIndex = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
constexpr size_t kRecord = sizeof(TAccount);

struct TAddressTraits {
  using TKey = std::array<uint8_t, 20>;
  using TRecord = std::array<uint8_t, 20>;
  static bool Matches(const TRecord& ARecord, const TKey& AKey) {
    return std::memcmp(ARecord.data(), AKey.data(), AKey.size()) == 0;
  }
  static TKey KeyOf(const TRecord& ARecord) { return ARecord; }
};

struct TAddressHash {
  TSeededHash Seeded;
  uint64_t operator()(const TAddressTraits::TKey& AKey) const { return Seeded.Of(AKey); }
};

using TTable = TDenseTable<TAddressTraits, TAddressHash>;

void FollowAppend(const std::string& APath, const blockdata::TFileStamp& ABefore, const blockdata::TFileStamp& AAfter,
                  const TBytes& AData);

class TAccountIndex {
 public:
  uint64_t Find(const std::string& APath, const TAddressBlock& AAddress) LOCKS_EXCLUDED(FLock) {
    // The file's lock keeps the node's own appends out while the stamp is
    // compared: the index shows the file as the lock leaves it.
    MutexLock file(blockdata::LockOfFile(APath));
    blockdata::TFileStamp stamp;
    if (!blockdata::StampOf(APath, stamp)) return kNone;
    KELTO_ASSERT(stamp.Size % kRecord == 0);
    MutexLock lock(FLock);
    if (!Shows(APath, stamp)) Rebuild(APath);
    const uint32_t pos = FTable->Find(AAddress.Data);
    if (pos == TTable::kNone) {
      // A scan would have met the id past the limit before giving up.
      if (stamp.Size / kRecord > kMaxIndex + 1) throw ERangeError();
      return kNone;
    }
    if (pos > kMaxIndex) throw ERangeError();
    return pos;
  }

  void Build(const std::string& APath) LOCKS_EXCLUDED(FLock) {
    MutexLock file(blockdata::LockOfFile(APath));
    blockdata::TFileStamp stamp;
    if (!blockdata::StampOf(APath, stamp)) return;
    KELTO_ASSERT(stamp.Size % kRecord == 0);
    MutexLock lock(FLock);
    if (!Shows(APath, stamp)) Rebuild(APath);
  }

  // The append hook of the file last read (its lock held).
  void Appended(const std::string& APath, const blockdata::TFileStamp& ABefore, const blockdata::TFileStamp& AAfter,
                const TBytes& AData) LOCKS_EXCLUDED(FLock) {
    MutexLock lock(FLock);
    // An append to a file read before, whose hook was being replaced.
    if (APath != FPath) return;
    if (!Shows(APath, ABefore) || AAfter.Size != ABefore.Size + AData.size()) {
      FValid = false;
      return;
    }
    try {
      Add(*FTable, AData.data(), AData.size());
      FStamp = AAfter;
    } catch (...) {
      // Out of memory: the next look-up reads the file again.
      FValid = false;
    }
  }

  void Size(size_t& AAccounts, size_t& ABytes) LOCKS_EXCLUDED(FLock) {
    MutexLock lock(FLock);
    AAccounts = FTable ? FTable->Size() : 0;
    ABytes = FTable ? FTable->MemoryBytes() : 0;
  }

 private:
  struct TFdHolder {
    explicit TFdHolder(int AFd) : Fd(AFd) {}
    ~TFdHolder() {
      if (Fd >= 0) ::close(Fd);
    }
    int Fd;
  };

  // The open file, or -1 when nothing (or no regular file) is at the path.
  static int Open(const std::string& APath) {
    int err = 0;
    const int fd = OpenRegularFile(APath, O_RDONLY, 0, err);
    if (fd < 0 && err != ENOENT && err != kNotARegularFile)
      throw EFOpenError("Cannot open file \"" + APath + "\". " + ErrnoText(err));
    return fd;
  }

  bool Shows(const std::string& APath, const blockdata::TFileStamp& AStamp) const EXCLUSIVE_LOCKS_REQUIRED(FLock) {
    return FValid && FPath == APath && FStamp == AStamp;
  }

  // Later copies of an address take their ids but are not found.
  static void Add(TTable& ATable, const uint8_t* AData, size_t ASize) {
    ATable.Reserve(ASize / kRecord);
    for (size_t at = 0; at + kRecord <= ASize; at += kRecord) {
      std::array<uint8_t, 20> address;
      std::memcpy(address.data(), AData + at + offsetof(TAccount, Address), address.size());
      ATable.Append(address, ATable.Find(address) == TTable::kNone);
    }
  }

  // Reads the whole file, as it is now, into a new table, and follows its
  // appends from now on. The caller holds the file's lock, so no append comes
  // between the read and the hook.
  void Rebuild(const std::string& APath) EXCLUSIVE_LOCKS_REQUIRED(FLock) {
    FValid = false;
    if (FPath != APath) {
      if (!FPath.empty()) blockdata::SetAppendHook(FPath, nullptr);
      blockdata::SetAppendHook(APath, &FollowAppend);
      FPath = APath;
    }
    FTable = std::make_unique<TTable>();
    TFdHolder fd(Open(APath));
    blockdata::TFileStamp stamp;
    if (fd.Fd < 0 || !blockdata::StampOf(fd.Fd, stamp)) return;
    KELTO_ASSERT(stamp.Size % kRecord == 0);
    constexpr size_t kBatch = 16384 * kRecord;
    std::vector<uint8_t> buffer(kBatch);
    uint64_t at = 0;
    while (at < stamp.Size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kBatch, stamp.Size - at));
      const ssize_t r = ::pread(fd.Fd, buffer.data(), want, static_cast<off_t>(at));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw EStreamError("Stream read error");
      const size_t whole = static_cast<size_t>(r) / kRecord * kRecord;
      // Cut meanwhile: left not valid, so the next look-up reads again.
      if (whole == 0) return;
      Add(*FTable, buffer.data(), whole);
      at += whole;
    }
    FStamp = stamp;
    FValid = true;
  }

  Mutex FLock;
  bool FValid GUARDED_BY(FLock) = false;
  std::string FPath GUARDED_BY(FLock);
  blockdata::TFileStamp FStamp GUARDED_BY(FLock);
  std::unique_ptr<TTable> FTable GUARDED_BY(FLock);
};

TAccountIndex& Index() {
  static TAccountIndex index;
  return index;
}

void FollowAppend(const std::string& APath, const blockdata::TFileStamp& ABefore, const blockdata::TFileStamp& AAfter,
                  const TBytes& AData) {
  Index().Appended(APath, ABefore, AAfter, AData);
}

}  // namespace

uint64_t AccountIndexFind(const std::string& APath, const TAddressBlock& AAddress) {
  return Index().Find(APath, AAddress);
}

void AccountIndexBuild(const std::string& APath) { Index().Build(APath); }

void AccountIndexSize(size_t& AAccounts, size_t& ABytes) { Index().Size(AAccounts, ABytes); }

}  // namespace kelto
