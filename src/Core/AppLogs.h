// The node's one log: a text file per local day in the "logs" folder beside the
// program, continued in numbered files once a file reaches 2 MiB. Every line is
// numbered, timed and marked with its kind. DoLog may be called from any thread.
//
// A line is numbered and timed under a short lock and queued; the thread that
// finds nobody writing becomes the writer and writes what is queued, in order,
// until the queue is empty, so loggers never sleep on each other's disk writes
// (they wait only when a stalled disk lets the queue reach its cap). A writer
// that others keep busy longer than WriterTime hands the role to the next
// logger that comes, so no caller writes for the others for ever. DoLog
// returns once the line is written or in the queue of a thread that is
// writing: once every call has returned, every line is written.
// A failure to open or write raises EInOutError to the writer's caller; the
// lines it held and those queued after them are dropped and their numbers are
// used again. The file stays open between lines (close-on-exec, so it never
// outlives an update hand-over) and is opened again when the day changes, when
// it reaches its size limit, and when it was removed or replaced behind the
// node's back (a look at its name before each write tells these two; the
// look walks the name only when a watch on the folder saw a change).
//
// No peer can fill the disk through it: a day's files take the lines of
// traffic (requests and answers, ltIncom and ltOutgo) up to the day's cap
// (DayCap bytes in all, counting what they held when the day's first line
// came), and every other line (start and stop, links and their loss, errors)
// up to DayReserve bytes beyond it, so that a stranger's flood of requests
// never silences what an operator needs to read. Lines beyond their limit
// are counted and not written, but for one line that says so for each of
// the two limits, and the first line of the next day tells how many were
// lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/NameWatch.h"
#include "Platform/Sync.h"

namespace kelto {

enum TLogType : uint8_t { ltIncom = 0, ltOutgo = 1, ltNone = 2, ltError = 3 };

class TLog {
 public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr int64_t DayCap = int64_t(1) << 30;
  static constexpr int64_t DayReserve = int64_t(64) << 20;
  static constexpr std::chrono::microseconds WriterTime{5000};

  // Logs into <program folder>/logs. Creates no folder and no file.
  TLog();
  // Logs into the given folder with the given clock, cap, reserve and
  // writer's time (tests).
  TLog(std::string folder, TClock clock, int64_t dayCap = DayCap, int64_t dayReserve = DayReserve,
       std::chrono::microseconds writerTime = WriterTime);
  ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  void DoLog(const std::string& AText, TLogType AType);
  // Texts longer than 600 UTF-16 units become first 300 + " ... " + last 300.
  static std::string CutLogString(const std::string& ALogStr);

 private:
  // Queued lines of one day file: whole lines, each ending in LF (a logged
  // text holds no LF of its own), the first of them numbered FirstNumber.
  struct TSegment {
    std::string DayFile;
    std::string Bytes;
    int64_t FirstNumber = 0;
  };
  // The names of the open file: its own and that of its day file.
  struct TOpenNames {
    std::string Name;
    std::string DayFile;
  };
  // What the names of an open file lead to, as seen at one moment.
  struct TLook {
    bool Found = false;  // its name leads to a regular file
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    bool DayFileFull = false;  // for a continuation: its day file is full
  };
  // Being the one thread that writes: held from taking FWriting under FLock
  // to giving it back; what only the writer touches is GUARDED_BY it.
  class CAPABILITY("role") TWriterRole {
   public:
    void Take() ACQUIRE() {}
    void Leave() RELEASE() {}
  };
  static constexpr size_t QueueCap = size_t(1) << 20;
  static constexpr int64_t MaxFileSize = 2097152;

  // Writes the queue out until it is empty, or until the role goes to a
  // successor. The caller holds the role (FWriting).
  void WriteQueued() LOCKS_EXCLUDED(FLock);
  // Writes ASegment from its first unwritten line on, moving its start and
  // first number past what was written.
  void WriteSegment(TSegment& ASegment) EXCLUSIVE_LOCKS_REQUIRED(FWriter);
  // After a failed write: drops the lines of FBatch from segment AFailed on
  // and the queue, hands their numbers back, closes the file and gives up
  // the role.
  void DropAfterFailure(size_t AFailed) RELEASE(FWriter) LOCKS_EXCLUDED(FLock);

  // Makes ASecond, seconds since the epoch, the second of the lines to come.
  void SetSecond(int64_t ASecond) EXCLUSIVE_LOCKS_REQUIRED(FLock);
  // The day's limit of a line of kind AType whose text, marker and line end
  // are ATail: false when it is not to be written (it is counted). ATail may
  // become the notice that the limit is reached, and ALost the line that
  // tells how many lines the day before lost.
  bool WithinDayCap(TLogType AType, std::string& ATail, std::string& ALost) EXCLUSIVE_LOCKS_REQUIRED(FLock);

  // What the names of the open file lead to now. Walks them only when the
  // watch tells that a name in the folder (or the contents of the day file
  // before a continuation) may have changed since the last walk.
  TLook LookAtOpenFile() EXCLUSIVE_LOCKS_REQUIRED(FWriter);
  // Whether the open file may take the next line of dayFile's day.
  bool OpenFileStillFits(const std::string& dayFile, const TLook& ALook) const EXCLUSIVE_LOCKS_REQUIRED(FWriter);
  // The file the next line goes to, for the day file dayFile.
  std::string ChooseFile(const std::string& dayFile) EXCLUSIVE_LOCKS_REQUIRED(FWriter);
  void OpenFile(const std::string& dayFile) EXCLUSIVE_LOCKS_REQUIRED(FWriter);
  void CloseFile() EXCLUSIVE_LOCKS_REQUIRED(FWriter);
  static int64_t GetFileSize(const std::string& APath);

  std::string FPath;  // with a trailing "/"
  TClock FClock;
  const int64_t FDayCap;
  const int64_t FDayReserve;
  const std::chrono::microseconds FWriterTime;
  Mutex FLock;
  // The number of the next line.
  int64_t FLogNum GUARDED_BY(FLock) = 0;
  // The second of the last line (seconds since the epoch), its time text
  // "dd.mm.yy hh:mm:ss:" and the path of its day file.
  bool FHaveSecond GUARDED_BY(FLock) = false;
  int64_t FSecond GUARDED_BY(FLock) = 0;
  std::string FSecondText GUARDED_BY(FLock);
  std::string FSecondDayFile GUARDED_BY(FLock);
  // The day the cap counts for (its day file), the bytes of its files and
  // of its queued lines, the lines not written on it, and whether the
  // traffic's cap and the reserve were reached (their notice written).
  std::string FCapDayFile GUARDED_BY(FLock);
  int64_t FCapDayBytes GUARDED_BY(FLock) = 0;
  int64_t FCapDropped GUARDED_BY(FLock) = 0;
  bool FTrafficCapped GUARDED_BY(FLock) = false;
  bool FReserveFull GUARDED_BY(FLock) = false;
  // The lines waiting for the writer, their bytes, whether a thread holds
  // the writer's role, and how many loggers wait for room in the queue.
  // (The first FQueueUsed segments hold lines; the others are kept for use.)
  std::vector<TSegment> FQueue GUARDED_BY(FLock);
  size_t FQueueUsed GUARDED_BY(FLock) = 0;
  size_t FQueueBytes GUARDED_BY(FLock) = 0;
  bool FWriting GUARDED_BY(FLock) = false;
  int FWaitingForRoom GUARDED_BY(FLock) = 0;
  CondVar FRoom;
  // The hand-over: the writer has written its time (FWantOut), a logger
  // waits to succeed it (FSuccessor), the role is given to it (FRoleGiven).
  bool FWantOut GUARDED_BY(FLock) = false;
  bool FSuccessor GUARDED_BY(FLock) = false;
  bool FRoleGiven GUARDED_BY(FLock) = false;
  CondVar FHandOver;

  TWriterRole FWriter;
  // The lines the writer took from the queue.
  std::vector<TSegment> FBatch GUARDED_BY(FWriter);
  size_t FBatchUsed GUARDED_BY(FWriter) = 0;
  // How many files of FFullDayFile, counted from the day file, were full at
  // the last search.
  std::string FFullDayFile GUARDED_BY(FWriter);
  int FFullCount GUARDED_BY(FWriter) = 0;
  // The open file: its descriptor (-1: none), names, identity and size (as
  // opened, and grown by every line written since).
  int FFd GUARDED_BY(FWriter) = -1;
  TOpenNames FFdNames GUARDED_BY(FWriter);
  uint64_t FFdDevice GUARDED_BY(FWriter) = 0;
  uint64_t FFdInode GUARDED_BY(FWriter) = 0;
  int64_t FFdSize GUARDED_BY(FWriter) = 0;
  // The watch on the folder's names, and the last walk of the open file's
  // names (none since the file was opened: FWalked false).
  TNameWatch FWatch GUARDED_BY(FWriter);
  bool FWalked GUARDED_BY(FWriter) = false;
  TLook FLastWalk GUARDED_BY(FWriter);
};

// The process-wide log; empty before the core makes it and after it frees it.
std::shared_ptr<TLog> GetLogs();
void SetLogs(std::shared_ptr<TLog> log);
// Writes through the process-wide log when there is one; raises like DoLog.
void DoLog(const std::string& AText, TLogType AType);

}  // namespace kelto
