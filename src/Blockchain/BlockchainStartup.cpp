#include "Blockchain/BlockchainStartup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainAddressIndex.h"
#include "Blockchain/BlockchainReward.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"
#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/ProgramDir.h"
#include "Platform/Sync.h"
#include "Platform/ThreadSafety.h"

namespace kelto {

namespace {

using TClock = std::chrono::steady_clock;

// A replay that runs longer than this is announced, so a node with a long
// chain does not look hung.
constexpr auto kAnnounceAfter = std::chrono::seconds(1);

// The descriptors that hold the chain files' locks, one per path, kept open
// (close-on-exec) until the process ends. Only the main thread's start-up
// writes it; the mutex keeps the analysis honest.
Mutex HeldLock;
std::map<std::string, int> Held GUARDED_BY(HeldLock);

std::string Seconds(TClock::duration ATime) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(ATime).count());
  return text;
}

// Creates the file empty unless a regular file is already there (links
// followed). Something else at the name, a folder, FIFO or device, stops the
// start with an error naming it; it is never opened, so it cannot block.
std::string CreateChainFile(const std::string& AFolder, const char* AName) {
  const std::string path = AFolder + AName;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  int err = 0;
  const int fd = OpenRegularFile(path, O_WRONLY | O_CREAT, 0644, err);
  if (fd < 0) throw EFCreateError("Cannot create file \"" + path + "\". " + ErrnoText(err));
  ::close(fd);
  return path;
}

}  // namespace

void InitChainData() {
  if (!CSMap) CSMap = new TCSMap;
  const std::string folder = ProgramDir();
  TAccount::Filename = CreateChainFile(folder, "address.db");
  TValidation::FileName = CreateChainFile(folder, "validation.db");
  TReward::FileName = CreateChainFile(folder, "reward.db");
  TTxn::Filename = CreateChainFile(folder, "txn.db");
  if (!DataCache) DataCache = new TDataCahe;
}

uint64_t MendChainFile(const std::string& APath, size_t ARecordSize) {
  MutexLock held(HeldLock);
  int fd;
  const auto it = Held.find(APath);
  if (it != Held.end()) {
    fd = it->second;
  } else {
    int err = 0;
    fd = OpenRegularFile(APath, O_RDWR, 0, err);
    if (fd < 0) {
      if (err == ENOENT) return 0;
      throw EInOutError("Cannot open file \"" + APath + "\". " + ErrnoText(err));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return 0;
    }
    Held[APath] = fd;
  }
  blockdata::TFileStamp stamp;
  if (!blockdata::StampOf(fd, stamp)) throw EInOutError("Cannot read file \"" + APath + "\". " + ErrnoText(errno));
  const uint64_t dropped = stamp.Size % ARecordSize;
  if (dropped == 0) return 0;
  int r;
  while ((r = ::ftruncate(fd, static_cast<off_t>(stamp.Size - dropped))) != 0 && errno == EINTR) {
  }
  if (r != 0) throw EInOutError("Cannot cut file \"" + APath + "\". " + ErrnoText(errno));
  return dropped;
}

void StartChainData(const TChainStartOutput& AOutput) {
  // A process that never ran the module start-up (a test of the core alone)
  // has no chain data to start.
  if (CSMap == nullptr || DataCache == nullptr) return;
  const auto say = [&](const std::string& ALine, bool AToLog) {
    if (AOutput.Console) AOutput.Console(ALine);
    if (AToLog && AOutput.Log) AOutput.Log(ALine);
  };
  const struct {
    const std::string* Path;
    size_t RecordSize;
  } files[] = {{&TAccount::Filename, sizeof(TAccount)},
               {&TValidation::FileName, sizeof(TValidation)},
               {&TReward::FileName, sizeof(TReward)},
               {&TTxn::Filename, sizeof(TTxn)}};
  for (const auto& f : files)
    if (const uint64_t dropped = MendChainFile(*f.Path, f.RecordSize))
      say("Chain file \"" + *f.Path + "\" ended in part of a record: " + std::to_string(dropped) +
              " bytes dropped.",
          true);

  const TClock::time_point start = TClock::now();
  bool announced = false;
  uint64_t total = 0;
  AccountIndexBuild(TAccount::Filename);
  TDataCahe::TReplayNotes notes;
  notes.Progress = [&](uint64_t, uint64_t ATotal) {
    total = ATotal;
    if (!announced && TClock::now() - start > kAnnounceAfter) {
      announced = true;
      say("Reading the chain: " + std::to_string(ATotal) + " transactions...", false);
    }
  };
  notes.Skipped = [&](uint64_t AId, const std::string& AWhy) {
    if (AOutput.Log) AOutput.Log("Balance cache skipped transaction " + std::to_string(AId) + ": " + AWhy);
  };
  DataCache->Init(notes);
  if (announced) say("Chain read: " + std::to_string(total) + " transactions in " + Seconds(TClock::now() - start) + " s.", false);
}

}  // namespace kelto
