#include "Core/AppLogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"

// The writer's side of the log: what the thread holding the writer's role
// does with the queued lines, and the open file it alone touches.
namespace kelto {

namespace {

// The room a queued segment keeps once written.
constexpr size_t kKeptSegmentRoom = 65536;

[[noreturn]] void RaiseFileError(const std::string& what, const std::string& path, int err) {
  throw EInOutError(what + " \"" + path + "\". " + ErrnoText(err));
}

}  // namespace

void TLog::WriteQueued() {
  FWriter.Take();
  const auto start = std::chrono::steady_clock::now();
  bool first = true;
  for (;;) {
    {
      MutexLock guard(FLock);
      if (FSuccessor) {
        // The role passes on as it is (FWriting stays set), so that no
        // logger that finds it free can come between.
        FRoleGiven = true;
        FHandOver.NotifyAll();
        break;
      }
      if (FQueueUsed == 0) {
        FWriting = false;
        FWantOut = false;
        if (FWaitingForRoom > 0) FRoom.NotifyAll();
        break;
      }
      if (!first && std::chrono::steady_clock::now() - start >= FWriterTime) FWantOut = true;
      FBatch.swap(FQueue);
      std::swap(FBatchUsed, FQueueUsed);
      FQueueBytes = 0;
      if (FWaitingForRoom > 0) FRoom.NotifyAll();
    }
    first = false;
    for (size_t i = 0; i < FBatchUsed; ++i) {
      try {
        WriteSegment(FBatch[i]);
      } catch (...) {
        DropAfterFailure(i);
        throw;
      }
    }
    // What a stalled disk let grow is not kept.
    for (size_t i = 0; i < FBatchUsed; ++i)
      if (FBatch[i].Bytes.capacity() > kKeptSegmentRoom) FBatch[i].Bytes = std::string();
    FBatchUsed = 0;
  }
  FWriter.Leave();
}

void TLog::WriteSegment(TSegment& ASegment) {
  // What is written leaves the segment at once, so that after a failure it
  // holds exactly the lines that were not written.
  while (!ASegment.Bytes.empty()) {
    const TLook look = LookAtOpenFile();
    int64_t size = std::max(FFdSize, look.Size);
    if (!OpenFileStillFits(ASegment.DayFile, look)) {
      OpenFile(ASegment.DayFile);
      size = FFdSize;
    }
    // Every line that starts while the file is below its limit goes to it.
    size_t to = 0;
    while (to < ASegment.Bytes.size() && size < MaxFileSize) {
      const size_t end = ASegment.Bytes.find('\n', to) + 1;
      size += static_cast<int64_t>(end - to);
      to = end;
    }
    size_t done = 0;
    const int err = WriteFully(FFd, ASegment.Bytes.data(), to, done);
    // The lines written whole are written; part of a line, should the disk
    // take only that, is taken back, so that the file holds whole lines only.
    const size_t whole = err ? ASegment.Bytes.rfind('\n', done == 0 ? 0 : done - 1) + 1 : to;
    if (done > whole) {
      struct stat st;
      const auto torn = static_cast<off_t>(done - whole);
      if (::fstat(FFd, &st) == 0 && st.st_size >= torn) (void)!::ftruncate(FFd, st.st_size - torn);
    }
    FFdSize += static_cast<int64_t>(whole);
    ASegment.FirstNumber += std::count(ASegment.Bytes.begin(), ASegment.Bytes.begin() + static_cast<ptrdiff_t>(whole), '\n');
    ASegment.Bytes.erase(0, whole);
    if (err) {
      // The next line starts afresh, with a new look at the folder.
      const std::string name = FFdNames.Name;
      CloseFile();
      RaiseFileError("Cannot write file", name, err);
    }
  }
}

void TLog::DropAfterFailure(size_t AFailed) {
  MutexLock guard(FLock);
  // Every line numbered after the first one lost is dropped with it, so the
  // numbers rise in the file without a gap.
  FLogNum = FBatch[AFailed].FirstNumber;
  const auto uncount = [this](const TSegment& ASegment) EXCLUSIVE_LOCKS_REQUIRED(FLock) {
    if (ASegment.DayFile == FCapDayFile) FCapDayBytes -= static_cast<int64_t>(ASegment.Bytes.size());
  };
  for (size_t i = AFailed; i < FBatchUsed; ++i) uncount(FBatch[i]);
  for (size_t i = 0; i < FQueueUsed; ++i) uncount(FQueue[i]);
  FBatchUsed = 0;
  FQueueUsed = 0;
  FQueueBytes = 0;
  CloseFile();
  if (FSuccessor) {
    // The successor finds nothing to write, and ends the role.
    FRoleGiven = true;
    FHandOver.NotifyAll();
  } else {
    FWriting = false;
    FWantOut = false;
  }
  if (FWaitingForRoom > 0) FRoom.NotifyAll();
  FWriter.Leave();
}

TLog::TLook TLog::LookAtOpenFile() {
  if (FFd < 0) return TLook();
  if (FWalked && FWatch.Quiet()) {
    // The names lead where they did at the last walk; only the open file's
    // size may have changed, by this log or another writer. Its end tells
    // it: asking the file's times (fstat) would make the kernel give the
    // next write a fine timestamp, which costs that write more than the
    // question itself.
    const off_t end = ::lseek(FFd, 0, SEEK_END);
    if (end >= 0) {
      TLook look = FLastWalk;
      look.Size = static_cast<int64_t>(end);
      return look;
    }
  }
  // Armed before the walk, so that what changes after the walk is reported.
  const bool continuation = FFdNames.Name != FFdNames.DayFile;
  FWatch.Arm(FPath, continuation ? FFdNames.DayFile : std::string());
  TLook look;
  struct stat st;
  if (::stat(FFdNames.Name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    look.Found = true;
    look.Device = static_cast<uint64_t>(st.st_dev);
    look.Inode = static_cast<uint64_t>(st.st_ino);
    look.Size = static_cast<int64_t>(st.st_size);
  }
  look.DayFileFull = continuation && GetFileSize(FFdNames.DayFile) >= MaxFileSize;
  FWalked = true;
  FLastWalk = look;
  return look;
}

bool TLog::OpenFileStillFits(const std::string& dayFile, const TLook& ALook) const {
  if (FFd < 0 || FFdNames.DayFile != dayFile) return false;
  // The name must still lead to the very file that is open: a removed file
  // (or folder) or one put in its place is opened again by name.
  if (!ALook.Found || ALook.Device != FFdDevice || ALook.Inode != FFdInode) return false;
  // What this log wrote since the file was opened, or what the look found
  // should something else have written to it too. A file made shorter behind
  // the node's back may seem full too soon: it is then opened again, and the
  // search finds it as it is.
  if (std::max(FFdSize, ALook.Size) >= MaxFileSize) return false;
  // A continuation holds only while the day file before it is still full;
  // should the day file vanish or shrink, the search starts over from it.
  return FFdNames.Name == dayFile || ALook.DayFileFull;
}

void TLog::OpenFile(const std::string& dayFile) {
  CloseFile();
  // Made again when it was removed while the node runs.
  std::error_code ec;
  std::filesystem::create_directories(FPath, ec);
  if (ec) RaiseFileError("Cannot create folder", FPath, ec.value());

  const std::string name = ChooseFile(dayFile);
  // A FIFO or device at the name is refused without being opened: opening it
  // could block every thread that logs, for ever.
  int err = 0;
  const int fd = OpenRegularFile(name, O_WRONLY | O_APPEND | O_CREAT, 0644, err);
  if (fd < 0) RaiseFileError("Cannot open file", name, err);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    RaiseFileError("Cannot open file", name, err);
  }
  FFd = fd;
  FWalked = false;
  FFdNames = TOpenNames{name, dayFile};
  FFdDevice = static_cast<uint64_t>(st.st_dev);
  FFdInode = static_cast<uint64_t>(st.st_ino);
  FFdSize = static_cast<int64_t>(st.st_size);
}

void TLog::CloseFile() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FWalked = false;
  FFdNames = TOpenNames();
}

std::string TLog::ChooseFile(const std::string& dayFile) {
  // Log files only grow, so the files already found full stay full: a busy
  // day does not re-measure every one of them each time it moves on. Should
  // the day file itself vanish or shrink, the search starts over from it.
  int n = 0;
  std::string name = dayFile;
  if (dayFile == FFullDayFile && FFullCount > 0 && GetFileSize(dayFile) >= MaxFileSize) {
    n = FFullCount - 1;
    name = dayFile + "(" + std::to_string(n) + ").log";
    ++n;
  }
  for (; GetFileSize(name) >= MaxFileSize; ++n)
    name = dayFile + "(" + std::to_string(n) + ").log";
  FFullDayFile = dayFile;
  FFullCount = n;
  return name;
}

}  // namespace kelto
