// The node's one log: a text file per local day in the "logs" folder beside the
// program, continued in numbered files once a file reaches 2 MiB. Every line is
// numbered, timed and marked with its kind. DoLog may be called from any thread;
// a failure to write raises EInOutError to the caller and the line number is
// reused. The file stays open between lines (close-on-exec, so it never
// outlives an update hand-over) and is opened again when the day changes, when
// it reaches its size limit, and when it was removed or replaced behind the
// node's back (one stat of its name per line, before the log lock, tells
// these two).
//
// No peer can fill the disk through it: a day's files take at most the day's
// cap (DayCap bytes in all, counting what they held when the day's first
// line came); beyond it lines are counted and not written, but for one line
// that says so, and the first line of the next day tells how many were lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Sync.h"

namespace kelto {

enum TLogType : uint8_t { ltIncom = 0, ltOutgo = 1, ltNone = 2, ltError = 3 };

class TLog {
 public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr int64_t DayCap = int64_t(1) << 30;

  // Logs into <program folder>/logs. Creates no folder and no file.
  TLog();
  // Logs into the given folder with the given clock and cap (tests).
  TLog(std::string folder, TClock clock, int64_t dayCap = DayCap);
  ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  void DoLog(const std::string& AText, TLogType AType);
  // Texts longer than 600 UTF-16 units become first 300 + " ... " + last 300.
  static std::string CutLogString(const std::string& ALogStr);

  const std::string& Folder() const { return FPath; }

 private:
  // The names of the open file: its own and that of its day file.
  struct TOpenNames {
    std::string Name;
    std::string DayFile;
  };
  // A thread's copy of the names of the file a log had open, and of which
  // opening (0: none).
  struct TOpenedCopy {
    uint64_t Opening = 0;
    TOpenNames Names;
  };
  // What the names of an open file lead to, as seen at one moment.
  struct TLook {
    uint64_t Opening = 0;  // the opening looked at (see FFdOpening); 0: none
    bool Found = false;    // its name leads to a regular file
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    bool DayFileFull = false;  // for a continuation: its day file is full
  };
  static TLook LookAt(uint64_t AOpening, const TOpenNames& ANames);
  // Hands FFdOpening and FFdNames on to the look before the lock.
  void PublishOpenNames() EXCLUSIVE_LOCKS_REQUIRED(FLock);

  // Makes ASecond, seconds since the epoch, the second of the lines to come.
  void SetSecond(int64_t ASecond) EXCLUSIVE_LOCKS_REQUIRED(FLock);
  // The file the next line goes to, for the day file dayFile.
  std::string ChooseFile(const std::string& dayFile) EXCLUSIVE_LOCKS_REQUIRED(FLock);
  // Whether the open file may take the next line of dayFile's day; ALook is
  // a look taken before the lock.
  bool OpenFileStillFits(const std::string& dayFile, const TLook& ALook) const EXCLUSIVE_LOCKS_REQUIRED(FLock);
  void OpenFile(const std::string& dayFile) EXCLUSIVE_LOCKS_REQUIRED(FLock);
  void CloseFile() EXCLUSIVE_LOCKS_REQUIRED(FLock);
  static int64_t GetFileSize(const std::string& APath);
  // The day's cap for a line of about ASize bytes: false when it is not to
  // be written (it is counted). ATail may become the notice that the cap is
  // reached, and ALost the line that tells how many lines the day before lost.
  bool WithinDayCap(size_t ASize, std::string& ATail, std::string& ALost) EXCLUSIVE_LOCKS_REQUIRED(FLock);

  std::string FPath;  // with a trailing "/"
  TClock FClock;
  const int64_t FDayCap;
  Mutex FLock ACQUIRED_BEFORE(FNamesLock);
  int64_t FLogNum GUARDED_BY(FLock) = 0;
  // The second of the last line (seconds since the epoch), its time text
  // "dd.mm.yy hh:mm:ss:" and the path of its day file.
  bool FHaveSecond GUARDED_BY(FLock) = false;
  int64_t FSecond GUARDED_BY(FLock) = 0;
  std::string FSecondText GUARDED_BY(FLock);
  std::string FSecondDayFile GUARDED_BY(FLock);
  // How many files of FFullDayFile, counted from the day file, were full at
  // the last search.
  std::string FFullDayFile GUARDED_BY(FLock);
  int FFullCount GUARDED_BY(FLock) = 0;
  // The open file: its descriptor (-1: none), its opening (a number no other
  // opening of a log file in the process has; 0: none), names, identity and
  // size (as opened, and grown by every line written since).
  int FFd GUARDED_BY(FLock) = -1;
  uint64_t FFdOpening GUARDED_BY(FLock) = 0;
  TOpenNames FFdNames GUARDED_BY(FLock);
  uint64_t FFdDevice GUARDED_BY(FLock) = 0;
  uint64_t FFdInode GUARDED_BY(FLock) = 0;
  int64_t FFdSize GUARDED_BY(FLock) = 0;
  // The day the cap counts for (its day file), the bytes of its files, and
  // the lines not written on it.
  std::string FCapDayFile GUARDED_BY(FLock);
  int64_t FCapDayBytes GUARDED_BY(FLock) = 0;
  int64_t FCapDropped GUARDED_BY(FLock) = 0;
  // FFdOpening and FFdNames for the look before the lock, which reads the
  // number alone and takes FNamesLock only when its thread's copy of the
  // names is of another opening (once per file and thread).
  std::atomic<uint64_t> FOpening{0};
  Mutex FNamesLock;
  uint64_t FNamesOpening GUARDED_BY(FNamesLock) = 0;
  TOpenNames FNames GUARDED_BY(FNamesLock);
};

// The process-wide log; empty before the core makes it and after it frees it.
std::shared_ptr<TLog> GetLogs();
void SetLogs(std::shared_ptr<TLog> log);
// Writes through the process-wide log when there is one; raises like DoLog.
void DoLog(const std::string& AText, TLogType AType);

}  // namespace kelto
