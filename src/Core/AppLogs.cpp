#include "Core/AppLogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "Core/SharedSlot.h"
#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/ProgramDir.h"
#include "Platform/Text.h"

namespace kelto {

namespace {

constexpr int64_t kMaxFileSize = 2097152;
constexpr size_t kMaxTextUnits = 600;
constexpr size_t kKeptUnits = 300;
// A line's number, tab and time.
constexpr size_t kMaxHeadSize = 48;
// The room a queued segment keeps once written.
constexpr size_t kKeptSegmentRoom = 65536;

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

[[noreturn]] void RaiseFileError(const std::string& what, const std::string& path, int err) {
  throw EInOutError(what + " \"" + path + "\". " + ErrnoText(err));
}

}  // namespace

TLog::TLog() : TLog(ProgramDir() + "logs/", [] { return std::chrono::system_clock::now(); }) {}

TLog::TLog(std::string folder, TClock clock, int64_t dayCap, std::chrono::microseconds writerTime)
    : FPath(WithTrailingSlash(std::move(folder))), FClock(std::move(clock)), FDayCap(dayCap), FWriterTime(writerTime) {}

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
    if (!WithinDayCap(kMaxHeadSize + tail.size(), tail, lost)) return;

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
    while (to < ASegment.Bytes.size() && size < kMaxFileSize) {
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

bool TLog::WithinDayCap(size_t ASize, std::string& ATail, std::string& ALost) {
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
    for (int n = -1;; ++n) {
      const int64_t size = GetFileSize(n < 0 ? FCapDayFile : FCapDayFile + "(" + std::to_string(n) + ").log");
      if (size < 0) break;
      FCapDayBytes += size;
    }
  }
  if (FCapDayBytes + static_cast<int64_t>(ASize + ALost.size()) <= FDayCap) return true;
  // The line is lost; the first one lost says so in its place.
  if (FCapDropped++ > 0) return false;
  ATail = Marker(ltError);
  AppendLogText(ATail, "The log files of the day have reached their cap of " + std::to_string(FDayCap) +
                           " bytes: further lines of the day are counted and not written");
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
  look.DayFileFull = continuation && GetFileSize(FFdNames.DayFile) >= kMaxFileSize;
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
  if (std::max(FFdSize, ALook.Size) >= kMaxFileSize) return false;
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
  if (dayFile == FFullDayFile && FFullCount > 0 && GetFileSize(dayFile) >= kMaxFileSize) {
    n = FFullCount - 1;
    name = dayFile + "(" + std::to_string(n) + ").log";
    ++n;
  }
  for (; GetFileSize(name) >= kMaxFileSize; ++n)
    name = dayFile + "(" + std::to_string(n) + ").log";
  FFullDayFile = dayFile;
  FFullCount = n;
  return name;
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
