#include "Core/AppLogs.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "Core/SharedSlot.h"
#include "Platform/ProgramDir.h"
#include "Platform/Text.h"

namespace kelto {

namespace {

constexpr size_t kMaxTextUnits = 600;
constexpr size_t kKeptUnits = 300;
// A line's number, tab and time.
constexpr size_t kMaxHeadSize = 48;

// The moment as whole seconds since the epoch and the milliseconds within
// that second (0 to 999, also before the epoch).
void SplitMoment(std::chrono::system_clock::time_point at, int64_t& seconds, int& millis) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  seconds = sinceEpoch / 1000;
  int64_t rest = sinceEpoch % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  millis = static_cast<int>(rest);
}

// Appends the value, 0 or more, as exactly `width` decimal digits.
void AppendDigits(std::string& out, int value, int width) {
  char digits[4];
  for (int k = width - 1; k >= 0; --k) {
    digits[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

// "yyyy.mm.dd.log"
std::string DayFileName(const std::tm& t) {
  const int year = t.tm_year + 1900;
  if (year < 0 || year > 9999) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d.%02d.%02d.log", year, t.tm_mon + 1, t.tm_mday);
    return buffer;
  }
  std::string name;
  AppendDigits(name, year, 4);
  name += '.';
  AppendDigits(name, t.tm_mon + 1, 2);
  name += '.';
  AppendDigits(name, t.tm_mday, 2);
  return name + ".log";
}

// "dd.mm.yy hh:mm:ss:", the line time before its milliseconds.
std::string SecondText(const std::tm& t) {
  std::string out;
  AppendDigits(out, t.tm_mday, 2);
  out += '.';
  AppendDigits(out, t.tm_mon + 1, 2);
  out += '.';
  AppendDigits(out, ((t.tm_year + 1900) % 100 + 100) % 100, 2);
  out += ' ';
  AppendDigits(out, t.tm_hour, 2);
  out += ':';
  AppendDigits(out, t.tm_min, 2);
  out += ':';
  AppendDigits(out, t.tm_sec, 2);
  out += ':';
  return out;
}

const char* Marker(TLogType kind) {
  switch (kind) {
    case ltIncom: return " <- ";
    case ltOutgo: return " -> ";
    case ltNone: return " -- ";
    case ltError: return " !! ";
  }
  return "";
}

// Appends the text as it goes into the file: every LF as "#10", every CR as
// "#13", and then one byte per character. Runs of ASCII, the usual text, are
// copied as they are; only the other characters go through the conversion.
void AppendLogText(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // No byte of a multi-byte character is ASCII, so a run of the others
      // converts as it would within the whole text.
      size_t end = i;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      out += TextToByteString(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '\n')
      out += "#10";
    else if (c == '\r')
      out += "#13";
    else
      out += c;
    ++i;
  }
}

}  // namespace

TLog::TLog() : TLog(ProgramDir() + "logs/", [] { return std::chrono::system_clock::now(); }) {}

TLog::TLog(std::string folder, TClock clock, int64_t dayCap, int64_t dayReserve, std::chrono::microseconds writerTime)
    : FPath(WithTrailingSlash(std::move(folder))),
      FClock(std::move(clock)),
      FDayCap(dayCap),
      FDayReserve(dayReserve),
      FWriterTime(writerTime) {}

TLog::~TLog() {
  // Every DoLog has returned: nobody writes.
  FWriter.Take();
  CloseFile();
  FWriter.Leave();
}

void TLog::DoLog(const std::string& AText, TLogType AType) {
  // The text is most of a line's work and touches nothing shared: build it
  // before taking the lock every other logging thread waits on.
  // The cut comes before the line breaks become codes, so a logged text can
  // grow beyond 605 characters through them. A text of at most 600 bytes has
  // at most 600 UTF-16 units and is never cut.
  std::string tail = Marker(AType);
  if (AText.size() <= kMaxTextUnits)
    AppendLogText(tail, AText);
  else
    AppendLogText(tail, CutLogString(AText));
  tail += "\r\n";

  {
    MutexLock guard(FLock);
    // Only a disk that stalls the writer fills the queue: wait until the
    // writer takes out what it holds, or leaves.
    if (FWriting && FQueueBytes >= QueueCap) {
      ++FWaitingForRoom;
      FRoom.Wait(guard, [this]() EXCLUSIVE_LOCKS_REQUIRED(FLock) { return !FWriting || FQueueBytes < QueueCap; });
      --FWaitingForRoom;
    }
    // One reading of the clock names the file and times the line, so a line
    // written across midnight cannot land in a continuation of a day file
    // that does not exist. Under the lock, so that times rise with the numbers.
    int64_t second = 0;
    int millis = 0;
    SplitMoment(FClock(), second, millis);
    if (!FHaveSecond || second != FSecond) SetSecond(second);
    std::string lost;
    if (!WithinDayCap(AType, tail, lost)) return;

    // Segments are used again with the room they had, so that the lock is
    // seldom held across an allocation.
    if (FQueueUsed == 0 || FQueue[FQueueUsed - 1].DayFile != FSecondDayFile) {
      if (FQueueUsed == FQueue.size()) FQueue.emplace_back();
      TSegment& segment = FQueue[FQueueUsed++];
      segment.DayFile = FSecondDayFile;
      segment.Bytes.clear();
      segment.FirstNumber = FLogNum;
    }
    std::string& bytes = FQueue[FQueueUsed - 1].Bytes;
    const size_t before = bytes.size();
    for (const std::string* line : {&lost, &tail}) {
      if (line->empty()) continue;
      char digits[24];
      bytes.append(digits, std::to_chars(digits, digits + sizeof digits, FLogNum++).ptr);
      bytes += '\t';
      bytes += FSecondText;
      AppendDigits(bytes, millis, 3);
      bytes += *line;
    }
    FQueueBytes += bytes.size() - before;
    FCapDayBytes += static_cast<int64_t>(bytes.size() - before);
    if (!FWriting) {
      FWriting = true;
    } else if (FWantOut && !FSuccessor) {
      // The writer has written long enough for the others: this thread
      // takes over once the lines the writer holds are out.
      FSuccessor = true;
      FHandOver.Wait(guard, [this]() EXCLUSIVE_LOCKS_REQUIRED(FLock) { return FRoleGiven; });
      FSuccessor = false;
      FRoleGiven = false;
      FWantOut = false;
    } else {
      return;
    }
  }
  WriteQueued();
}

bool TLog::WithinDayCap(TLogType AType, std::string& ATail, std::string& ALost) {
  if (FCapDayFile != FSecondDayFile) {
    // A new day starts afresh, from what its files already hold.
    if (FCapDropped > 0) {
      ALost = Marker(ltError);
      AppendLogText(ALost, std::to_string(FCapDropped) + " lines of the log were not written on " +
                               FCapDayFile.substr(FPath.size()) + ": the day's cap was reached");
      ALost += "\r\n";
    }
    FCapDayFile = FSecondDayFile;
    FCapDayBytes = 0;
    FCapDropped = 0;
    FTrafficCapped = false;
    FReserveFull = false;
    for (int n = -1;; ++n) {
      const int64_t size = GetFileSize(n < 0 ? FCapDayFile : FCapDayFile + "(" + std::to_string(n) + ").log");
      if (size < 0) break;
      FCapDayBytes += size;
    }
  }
  const int64_t reserveEnd = FDayCap + FDayReserve;
  const auto fits = [&](const std::string& ALine, int64_t ALimit) EXCLUSIVE_LOCKS_REQUIRED(FLock) {
    return FCapDayBytes + static_cast<int64_t>(kMaxHeadSize + ALine.size() + ALost.size()) <= ALimit;
  };
  // Requests and answers are what a stranger can send without end: they
  // stop at the cap, and the reserve beyond it is for every other line.
  const bool traffic = AType == ltIncom || AType == ltOutgo;
  if (fits(ATail, traffic ? FDayCap : reserveEnd)) return true;
  ++FCapDropped;
  // The first line lost to each limit says so in its place; the notice of
  // the cap is written within the reserve, that of the reserve beyond it.
  if (traffic && !FTrafficCapped) {
    FTrafficCapped = true;
    std::string notice = Marker(ltError);
    AppendLogText(notice, "The log files of the day have reached their cap of " + std::to_string(FDayCap) +
                              " bytes: further requests and answers of the day are counted and not written");
    notice += "\r\n";
    if (fits(notice, reserveEnd)) {
      ATail = std::move(notice);
      return true;
    }
  }
  if (traffic || FReserveFull) return false;
  FReserveFull = true;
  ATail = Marker(ltError);
  AppendLogText(ATail, "The log files of the day have reached their cap and reserve of " +
                           std::to_string(reserveEnd) + " bytes: further lines of the day are counted and not written");
  ATail += "\r\n";
  return true;
}

void TLog::SetSecond(int64_t ASecond) {
  // Turning a second into local time takes the C library's time zone lock:
  // once a second is enough, as every line of one second has the same text.
  const std::time_t t = static_cast<std::time_t>(ASecond);
  std::tm local{};
  localtime_r(&t, &local);
  FHaveSecond = true;
  FSecond = ASecond;
  FSecondText = SecondText(local);
  FSecondDayFile = FPath + DayFileName(local);
}

std::string TLog::CutLogString(const std::string& ALogStr) {
  const size_t units = Utf16Length(ALogStr);
  if (units <= kMaxTextUnits) return ALogStr;
  return Utf16Copy(ALogStr, 0, kKeptUnits) + " ... " + Utf16Copy(ALogStr, units - kKeptUnits, kKeptUnits);
}

int64_t TLog::GetFileSize(const std::string& APath) {
  struct stat st;
  if (::stat(APath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

namespace {
// Never destroyed: workers may still log while the process winds down.
TSharedSlot<TLog>& LogSlot() {
  static auto* slot = new TSharedSlot<TLog>();
  return *slot;
}
}  // namespace

std::shared_ptr<TLog> GetLogs() { return LogSlot().Get(); }
void SetLogs(std::shared_ptr<TLog> log) { LogSlot().Set(std::move(log)); }
void DoLog(const std::string& AText, TLogType AType) {
  if (auto log = GetLogs()) log->DoLog(AText, AType);
}

}  // namespace kelto
