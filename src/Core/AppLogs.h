// The node's one log: a text file per local day in the "logs" folder beside the
// program, continued in numbered files once a file reaches 2 MiB. Every line is
// numbered, timed and marked with its kind. DoLog may be called from any thread;
// a failure to write raises EInOutError to the caller and the line number is
// reused. Every line opens, appends to and closes its file: nothing stays open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Locks.h"

namespace kelto {

enum TLogType : uint8_t { ltIncom = 0, ltOutgo = 1, ltNone = 2, ltError = 3 };

class TLog {
 public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;

  // Logs into <program folder>/logs. Creates no folder and no file.
  TLog();
  // Logs into the given folder with the given clock (tests).
  TLog(std::string folder, TClock clock);

  void DoLog(const std::string& AText, TLogType AType);
  // Texts longer than 600 UTF-16 units become first 300 + " ... " + last 300.
  static std::string CutLogString(const std::string& ALogStr);

  const std::string& Folder() const { return FPath; }

 private:
  static int64_t GetFileSize(const std::string& APath);

  std::string FPath;  // with a trailing "/"
  TClock FClock;
  TCriticalSection FLock;
  int64_t FLogNum GUARDED_BY(FLock) = 0;
  // How many files of FFullDayFile, counted from the day file, were full at
  // the last line.
  std::string FFullDayFile GUARDED_BY(FLock);
  int FFullCount GUARDED_BY(FLock) = 0;
};

// The process-wide log; empty before the core makes it and after it frees it.
std::shared_ptr<TLog> GetLogs();
void SetLogs(std::shared_ptr<TLog> log);
// Writes through the process-wide log when there is one; raises like DoLog.
void DoLog(const std::string& AText, TLogType AType);

}  // namespace kelto
