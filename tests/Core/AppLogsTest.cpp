#include "Core/AppLogs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "FileSizeLimit.h"
#include "TempFolder.h"

namespace kelto {
namespace {

using Clock = std::chrono::system_clock;
using testing::ReadWholeFile;
using testing::TTempFolder;
using testing::WriteWholeFile;

// A moment of the local clock.
Clock::time_point Local(int year, int month, int day, int hour, int minute, int second, int millis) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

class LogTest : public ::testing::Test {
 protected:
  LogTest() : log(dir.Path() + "logs", [this] { return now; }) {}

  std::string Folder() const { return dir.Path() + "logs/"; }
  std::string File(const std::string& name) const { return ReadWholeFile(Folder() + name); }
  void MakeFile(const std::string& name, off_t size) const {
    std::filesystem::create_directories(Folder());
    WriteWholeFile(Folder() + name, "");
    ASSERT_EQ(::truncate((Folder() + name).c_str(), size), 0);
  }
  TTempFolder dir;
  Clock::time_point now = Local(2024, 5, 1, 9, 5, 3, 7);
  TLog log;
};

TEST_F(LogTest, WritesNumberedTimedMarkedLines) {
  EXPECT_FALSE(std::filesystem::exists(Folder()));  // nothing before the first line
  log.DoLog("HTTP server started", ltNone);
  now = Local(2024, 5, 1, 23, 59, 59, 999);
  log.DoLog("Error starting node: Range check error", ltError);
  now = Local(2024, 5, 1, 0, 0, 0, 100);
  log.DoLog("GET /version HTTP/1.1", ltIncom);
  log.DoLog("[200] {\"version\":\"1.4.1\"}", ltOutgo);
  log.DoLog("no marker", static_cast<TLogType>(7));
  EXPECT_EQ(File("2024.05.01.log"),
            "0\t01.05.24 09:05:03:007 -- HTTP server started\r\n"
            "1\t01.05.24 23:59:59:999 !! Error starting node: Range check error\r\n"
            "2\t01.05.24 00:00:00:100 <- GET /version HTTP/1.1\r\n"
            "3\t01.05.24 00:00:00:100 -> [200] {\"version\":\"1.4.1\"}\r\n"
            "4\t01.05.24 00:00:00:100no marker\r\n");
}

TEST_F(LogTest, NumberingStartsAgainInEveryLogAndGoesOnAcrossDays) {
  log.DoLog("a", ltNone);
  {
    TLog second(Folder(), [this] { return now; });
    second.DoLog("b", ltNone);
  }
  now = Local(2024, 5, 2, 0, 0, 0, 0);
  log.DoLog("c", ltNone);
  EXPECT_EQ(File("2024.05.01.log"),
            "0\t01.05.24 09:05:03:007 -- a\r\n"
            "0\t01.05.24 09:05:03:007 -- b\r\n");
  EXPECT_EQ(File("2024.05.02.log"), "1\t02.05.24 00:00:00:000 -- c\r\n");
}

TEST_F(LogTest, LineBreaksBecomeCodesAndTheLineEndsInCrLf) {
  log.DoLog("a\r\nb\nc\rd", ltNone);
  // The cut comes first: 600 line feeds are written whole, as 1800 characters.
  log.DoLog(std::string(600, '\n'), ltNone);
  std::string codes;
  for (int i = 0; i < 600; ++i) codes += "#10";
  EXPECT_EQ(File("2024.05.01.log"),
            "0\t01.05.24 09:05:03:007 -- a#13#10b#10c#13d\r\n"
            "1\t01.05.24 09:05:03:007 -- " + codes + "\r\n");
}

TEST_F(LogTest, TextIsWrittenOneBytePerCharacter) {
  log.DoLog("caf\xC3\xA9 \xE2\x82\xAC", ltNone);  // é fits one byte, € does not
  // Malformed bytes each become "?", also where a line break cuts a character.
  log.DoLog("\xE2\x82\n\xFF\r\xC3\xA9\xC3", ltNone);
  EXPECT_EQ(File("2024.05.01.log"),
            "0\t01.05.24 09:05:03:007 -- caf\xE9 ?\r\n"
            "1\t01.05.24 09:05:03:007 -- ??#10?#13\xE9?\r\n");
}

TEST(CutLogString, ShortensTheMiddleOfLongTexts) {
  const std::string head(300, 'h'), tail(300, 't');
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string e = "\xC3\xA9";  // one unit, two bytes
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"600 units stay whole", head + tail, head + tail},
      {"601 units are cut", head + "m" + tail, head + " ... " + tail},
      {"long text", head + std::string(5000, 'm') + tail, head + " ... " + tail},
      {"counted in units, not bytes", repeat(e, 600), repeat(e, 600)},
      {"601 two-byte characters", repeat(e, 601), repeat(e, 300) + " ... " + repeat(e, 300)},
      {"a pair counts twice", std::string(599, 'x') + emoji,
       std::string(300, 'x') + " ... " + std::string(298, 'x') + emoji},
      {"a pair cut in half", std::string(299, 'x') + emoji + std::string(300, 'y'),
       std::string(299, 'x') + "? ... " + std::string(300, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TLog::CutLogString(c.text), c.expected);
  }
}

TEST_F(LogTest, FullFilesContinueInNumberedSiblings) {
  const off_t kLimit = 2097152;
  const struct {
    const char* name;
    off_t day;      // size of the day file, -1: none
    off_t first;    // size of "(0)", -1: none
    off_t second;   // size of "(1)", -1: none
    const char* expected;
  } cases[] = {
      {"no file yet", -1, -1, -1, "2024.05.01.log"},
      {"one byte below the limit", kLimit - 1, -1, -1, "2024.05.01.log"},
      {"at the limit", kLimit, -1, -1, "2024.05.01.log(0).log"},
      {"above the limit", kLimit + 100, -1, -1, "2024.05.01.log(0).log"},
      {"continuation not full", kLimit, kLimit - 1, -1, "2024.05.01.log(0).log"},
      {"continuation full", kLimit, kLimit, -1, "2024.05.01.log(1).log"},
      {"second continuation full", kLimit, kLimit, kLimit, "2024.05.01.log(2).log"},
      {"a gap is filled", kLimit, -1, kLimit - 1, "2024.05.01.log(0).log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Folder());
    std::filesystem::create_directories(Folder());
    if (c.day >= 0) MakeFile("2024.05.01.log", c.day);
    if (c.first >= 0) MakeFile("2024.05.01.log(0).log", c.first);
    if (c.second >= 0) MakeFile("2024.05.01.log(1).log", c.second);
    // A log that starts on this folder, as a new process would.
    TLog fresh(Folder(), [this] { return now; });
    fresh.DoLog("line", ltNone);
    const std::string line = "0\t01.05.24 09:05:03:007 -- line\r\n";
    const off_t sizes[] = {c.day, c.first, c.second};
    const char* names[] = {"2024.05.01.log", "2024.05.01.log(0).log", "2024.05.01.log(1).log",
                           "2024.05.01.log(2).log"};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(names[i]);
      const std::string path = Folder() + names[i];
      const off_t before = i < 3 ? sizes[i] : -1;
      if (std::string(names[i]) != c.expected) {
        EXPECT_EQ(std::filesystem::exists(path) ? static_cast<off_t>(std::filesystem::file_size(path)) : -1, before);
        continue;
      }
      const std::string content = File(names[i]);
      ASSERT_GE(content.size(), line.size());
      EXPECT_EQ(content.substr(content.size() - line.size()), line);
      EXPECT_EQ(static_cast<off_t>(content.size()), std::max<off_t>(before, 0) + static_cast<off_t>(line.size()));
    }
  }
}

TEST_F(LogTest, AFailedWriteRaisesAndTheNumberIsReused) {
  log.DoLog("first", ltNone);
  std::filesystem::remove_all(Folder());
  WriteWholeFile(dir.Path() + "logs", "a file where the folder should be");
  EXPECT_THROW(log.DoLog("lost", ltNone), EInOutError);
  std::filesystem::remove(dir.Path() + "logs");

  // The folder is made again, and the number of the lost line is used.
  log.DoLog("second", ltNone);
  EXPECT_EQ(File("2024.05.01.log"), "1\t01.05.24 09:05:03:007 -- second\r\n");

  // A file that cannot be opened for appending: here a folder in its place.
  now = Local(2024, 5, 3, 12, 0, 0, 0);
  std::filesystem::create_directory(Folder() + "2024.05.03.log");
  EXPECT_THROW(log.DoLog("lost", ltNone), EInOutError);
  std::filesystem::remove(Folder() + "2024.05.03.log");
  log.DoLog("third", ltError);
  EXPECT_EQ(File("2024.05.03.log"), "2\t03.05.24 12:00:00:000 !! third\r\n");
}

// The file stays open between lines; whatever happens to it by name between
// two lines, the next line goes where a fresh look at the folder sends it:
// right after the file was opened, and once the log has looked at it and
// only watches the folder.
TEST_F(LogTest, TheNextLineFollowsTheFileByNameWhateverHappenedToIt) {
  const std::string day = "2024.05.01.log";
  for (const int linesBefore : {1, 2}) {
    SCOPED_TRACE(linesBefore);
    std::string first = "0\t01.05.24 09:05:03:007 -- first\r\n";
    if (linesBefore == 2) first += "1\t01.05.24 09:05:03:007 -- first\r\n";
    const std::string second = std::to_string(linesBefore) + "\t01.05.24 09:05:03:007 -- second\r\n";
    const struct {
      const char* name;
      std::function<void(const std::string& folder)> between;
      std::string day;       // the day file afterwards
      std::string elsewhere; // the file named "moved" afterwards ("-": none)
    } cases[] = {
        {"untouched", [](const std::string&) {}, first + second, "-"},
        {"removed", [&](const std::string& f) { std::filesystem::remove(f + day); }, second, "-"},
        {"moved away and replaced",
         [&](const std::string& f) {
           std::filesystem::rename(f + day, f + "moved");
           WriteWholeFile(f + day, "new\r\n");
         },
         "new\r\n" + second, first},
        {"moved away", [&](const std::string& f) { std::filesystem::rename(f + day, f + "moved"); }, second, first},
        {"folder removed", [](const std::string& f) { std::filesystem::remove_all(f); }, second, "-"},
        {"emptied in place", [&](const std::string& f) { WriteWholeFile(f + day, ""); }, second, "-"},
        {"another writer appended",
         [&](const std::string& f) { std::ofstream(f + day, std::ios::app | std::ios::binary) << "other\r\n"; },
         first + "other\r\n" + second, "-"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(Folder());
      TLog fresh(Folder(), [this] { return now; });
      for (int i = 0; i < linesBefore; ++i) fresh.DoLog("first", ltNone);
      c.between(Folder());
      fresh.DoLog("second", ltNone);
      EXPECT_EQ(File(day), c.day);
      if (std::string(c.elsewhere) == "-")
        EXPECT_FALSE(std::filesystem::exists(Folder() + "moved"));
      else
        EXPECT_EQ(File("moved"), c.elsewhere);
    }
  }
}

// The local time of a second is worked out once and kept for the lines of
// that second: every line still gets the time and the day file of its own
// reading of the clock, whichever way the clock moves.
TEST_F(LogTest, EveryLineHasTheTimeAndDayFileOfItsOwnMoment) {
  const struct {
    Clock::time_point at;
    const char* file;
    const char* time;
  } lines[] = {
      {Local(2024, 5, 1, 9, 5, 3, 7), "2024.05.01.log", "01.05.24 09:05:03:007"},
      {Local(2024, 5, 1, 9, 5, 3, 999), "2024.05.01.log", "01.05.24 09:05:03:999"},
      {Local(2024, 5, 1, 9, 5, 4, 0), "2024.05.01.log", "01.05.24 09:05:04:000"},
      {Local(2024, 5, 1, 23, 59, 59, 999), "2024.05.01.log", "01.05.24 23:59:59:999"},
      {Local(2024, 5, 2, 0, 0, 0, 0), "2024.05.02.log", "02.05.24 00:00:00:000"},
      {Local(2024, 5, 2, 0, 0, 0, 1), "2024.05.02.log", "02.05.24 00:00:00:001"},
      // The clock set back across midnight, and forward again.
      {Local(2024, 5, 1, 23, 59, 59, 500), "2024.05.01.log", "01.05.24 23:59:59:500"},
      {Local(2024, 5, 2, 0, 0, 0, 2), "2024.05.02.log", "02.05.24 00:00:00:002"},
      // A new year, then a moment before the epoch (seconds below zero).
      {Local(2025, 1, 1, 0, 0, 0, 0), "2025.01.01.log", "01.01.25 00:00:00:000"},
      {Local(1969, 12, 31, 23, 59, 59, 900), "1969.12.31.log", "31.12.69 23:59:59:900"},
      {Local(1969, 12, 31, 23, 59, 59, 901), "1969.12.31.log", "31.12.69 23:59:59:901"},
  };
  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < std::size(lines); ++i) {
    now = lines[i].at;
    log.DoLog("line", ltNone);
    expected[lines[i].file] += std::to_string(i) + "\t" + lines[i].time + " -- line\r\n";
  }
  for (const auto& [file, content] : expected) EXPECT_EQ(File(file), content) << file;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Folder()), std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(expected.size()));
}

// The node counts what it writes to tell when its file is full; a file it
// filled itself and that was emptied behind its back is measured again and
// takes the next line, as it would have without the count.
TEST_F(LogTest, AFileTheNodeFilledAndThatWasEmptiedTakesTheNextLine) {
  const std::string day = "2024.05.01.log";
  const std::string text(500, 'x');
  const auto fill = [&](const std::string& name) {
    while (!std::filesystem::exists(Folder() + name) || std::filesystem::file_size(Folder() + name) < 2097152)
      log.DoLog(text, ltNone);
  };
  fill(day);
  ASSERT_EQ(::truncate((Folder() + day).c_str(), 0), 0);
  log.DoLog("a", ltNone);
  EXPECT_EQ(File(day).substr(File(day).find('\t')), "\t01.05.24 09:05:03:007 -- a\r\n");
  ASSERT_FALSE(std::filesystem::exists(Folder() + day + "(0).log"));

  // The same for a continuation, while the day file before it stays full.
  ASSERT_EQ(::truncate((Folder() + day).c_str(), 2097152), 0);
  fill(day + "(0).log");
  ASSERT_EQ(::truncate((Folder() + day + "(0).log").c_str(), 0), 0);
  log.DoLog("b", ltNone);
  const std::string continuation = File(day + "(0).log");
  EXPECT_EQ(continuation.substr(continuation.find('\t')), "\t01.05.24 09:05:03:007 -- b\r\n");
  EXPECT_FALSE(std::filesystem::exists(Folder() + day + "(1).log"));
}

// A file that the node's own lines fill moves the next line on, and a day
// file that shrinks back below the limit takes the lines again.
TEST_F(LogTest, TheOpenFileIsLeftWhenItFillsAndTheDayFileReturnsWhenItEmpties) {
  const std::string day = "2024.05.01.log";
  log.DoLog("a", ltNone);
  ASSERT_EQ(::truncate((Folder() + day).c_str(), 2097152), 0);
  log.DoLog("b", ltNone);
  log.DoLog("c", ltNone);
  EXPECT_EQ(File(day + "(0).log"),
            "1\t01.05.24 09:05:03:007 -- b\r\n"
            "2\t01.05.24 09:05:03:007 -- c\r\n");
  ASSERT_EQ(::truncate((Folder() + day).c_str(), 0), 0);
  log.DoLog("d", ltNone);
  EXPECT_EQ(File(day), "3\t01.05.24 09:05:03:007 -- d\r\n");
  EXPECT_EQ(File(day + "(0).log").size(), 2 * std::string("1\t01.05.24 09:05:03:007 -- b\r\n").size());
}

// No descriptor of the node survives the process replacement of an update.
TEST_F(LogTest, TheOpenFileIsClosedOnExecAndWithTheLog) {
  auto logFds = [this] {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec && target.string().rfind(Folder(), 0) == 0) fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
  };
  {
    TLog other(Folder(), [this] { return now; });
    other.DoLog("line", ltNone);
    const auto fds = logFds();
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(logFds().empty());
}

TEST_F(LogTest, ConcurrentWritersGetUniqueRisingNumbers) {
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) log.DoLog("writer " + std::to_string(t), ltOutgo);
    });
  for (auto& th : threads) th.join();

  std::istringstream in(File("2024.05.01.log"));
  std::string line;
  int expected = 0;
  while (std::getline(in, line, '\n')) {
    ASSERT_EQ(line.back(), '\r');
    ASSERT_EQ(line.substr(0, line.find('\t')), std::to_string(expected)) << line;
    ++expected;
  }
  EXPECT_EQ(expected, kThreads * kLines);
}

// The numbers of the lines of a log file, in file order; every line must be
// whole: one number, one tab, and a CR LF at its end.
std::vector<int64_t> LineNumbers(const std::string& content) {
  std::vector<int64_t> numbers;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line, '\n')) {
    EXPECT_EQ(line.back(), '\r') << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 1) << line;
    numbers.push_back(std::stoll(line.substr(0, line.find('\t'))));
  }
  return numbers;
}

// Lines queued by many threads while one writes still fill a file up to its
// limit and go on in its continuation, every number once and in order.
TEST_F(LogTest, ConcurrentWritersFillAFileAndGoOnInItsContinuation) {
  const int kThreads = 8, kLines = 3000;
  const std::string text(100, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) log.DoLog(text, ltOutgo);
    });
  for (auto& th : threads) th.join();

  const std::string day = File("2024.05.01.log");
  const std::string next = File("2024.05.01.log(0).log");
  EXPECT_FALSE(std::filesystem::exists(Folder() + "2024.05.01.log(1).log"));
  // The day file took every line that started below 2 MiB, and no other.
  ASSERT_GE(day.size(), 2097152u);
  EXPECT_LT(day.rfind('\n', day.size() - 2) + 1, 2097152u);
  std::vector<int64_t> numbers = LineNumbers(day);
  const std::vector<int64_t> more = LineNumbers(next);
  numbers.insert(numbers.end(), more.begin(), more.end());
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads * kLines));
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int64_t>(i));
}

// A writer that the others keep busy hands its role on to the next logger
// (here after every batch): every line is still written once, in order, and
// by the time every call has returned.
TEST_F(LogTest, WritersThatHandTheirRoleOnLoseNoLineAndKeepTheOrder) {
  TLog handing(Folder(), [this] { return now; }, TLog::DayCap, TLog::DayReserve, std::chrono::microseconds(0));
  const int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) handing.DoLog("line", ltOutgo);
    });
  for (auto& th : threads) th.join();
  const std::vector<int64_t> numbers = LineNumbers(File("2024.05.01.log"));
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads * kLines));
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int64_t>(i));
}

// A disk that takes part of the lines (here a file size limit, as a full
// disk would) fails the write that reaches it: part of a line is taken back,
// and the lines that were not written give their numbers to the next ones,
// however many threads had lines waiting.
TEST_F(LogTest, AWriteTheDiskRefusesLeavesWholeLinesAndNumbersWithoutAGap) {
  log.DoLog("first", ltNone);
  std::atomic<int> failures{0};
  {
    testing::TFileSizeLimit limit(50000);
    ASSERT_TRUE(limit.Set());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          try {
            log.DoLog("a line of some length to fill the file", ltOutgo);
          } catch (const EInOutError&) {
            ++failures;
          }
        }
      });
    for (auto& th : threads) th.join();
  }
  EXPECT_GT(failures.load(), 0);

  log.DoLog("after", ltNone);
  const std::string content = File("2024.05.01.log");
  const std::vector<int64_t> numbers = LineNumbers(content);
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int64_t>(i));
  EXPECT_EQ(content.substr(content.size() - 8), " after\r\n");
  EXPECT_LE(content.size(), 50000u + 40);
}

// A flood of requests fills the day's cap; every other line (a link lost, an
// error) still goes in, beyond the cap, until the reserve is full too. Each
// limit says once that it is reached, and the next day tells how many lines
// were lost.
TEST_F(LogTest, AFloodFillsTheCapAndOtherLinesGoOnWithinTheReserve) {
  // A line is written while the day's files and it (counted with a head of
  // at most 48 bytes) stay within its limit: 200 bytes for requests and
  // answers, 200 + 300 for the others.
  TLog capped(Folder(), [this] { return now; }, 200, 300);
  for (int i = 0; i < 6; ++i) capped.DoLog("request " + std::to_string(i), ltIncom);
  capped.DoLog("link lost", ltNone);
  capped.DoLog("Synchronisation failed", ltError);
  capped.DoLog("answer 6", ltOutgo);
  for (int i = 0; i < 6; ++i) capped.DoLog("event " + std::to_string(i), ltNone);
  capped.DoLog("Error after all", ltError);
  EXPECT_EQ(File("2024.05.01.log"),
            "0\t01.05.24 09:05:03:007 <- request 0\r\n"
            "1\t01.05.24 09:05:03:007 <- request 1\r\n"
            "2\t01.05.24 09:05:03:007 <- request 2\r\n"
            "3\t01.05.24 09:05:03:007 <- request 3\r\n"
            "4\t01.05.24 09:05:03:007 !! The log files of the day have reached their cap of 200 bytes: "
            "further requests and answers of the day are counted and not written\r\n"
            "5\t01.05.24 09:05:03:007 -- link lost\r\n"
            "6\t01.05.24 09:05:03:007 !! Synchronisation failed\r\n"
            "7\t01.05.24 09:05:03:007 -- event 0\r\n"
            "8\t01.05.24 09:05:03:007 -- event 1\r\n"
            "9\t01.05.24 09:05:03:007 !! The log files of the day have reached their cap and reserve of 500 bytes: "
            "further lines of the day are counted and not written\r\n");
  // Lost: requests 4 and 5, answer 6, events 2 to 5 and the last error
  // (two notices took the place of the first of them).
  now = Local(2024, 5, 2, 0, 0, 0, 1);
  capped.DoLog("next day", ltIncom);
  EXPECT_EQ(File("2024.05.02.log"),
            "10\t02.05.24 00:00:00:001 !! 8 lines of the log were not written on 2024.05.01.log: "
            "the day's cap was reached\r\n"
            "11\t02.05.24 00:00:00:001 <- next day\r\n");
}

TEST_F(LogTest, TheDayCapCountsWhatTheDaysFilesAlreadyHold) {
  // Another run of the node filled the day's file and a continuation today.
  MakeFile("2024.05.01.log", 2097152);
  MakeFile("2024.05.01.log(0).log", 100);
  TLog capped(Folder(), [this] { return now; }, 2097152 + 150);
  capped.DoLog("first", ltIncom);
  capped.DoLog("second", ltIncom);
  EXPECT_EQ(File("2024.05.01.log(0).log").substr(100),
            "0\t01.05.24 09:05:03:007 !! The log files of the day have reached their cap of 2097302 bytes: "
            "further requests and answers of the day are counted and not written\r\n");
  EXPECT_FALSE(std::filesystem::exists(Folder() + "2024.05.01.log(1).log"));
}

TEST(Logs, TheProcessWideLogIsOptional) {
  SetLogs(nullptr);
  EXPECT_NO_THROW(DoLog("nowhere", ltNone));

  TTempFolder dir;
  SetLogs(std::make_shared<TLog>(dir.Path() + "logs/", [] { return Local(2024, 5, 1, 9, 5, 3, 7); }));
  DoLog("somewhere", ltNone);
  SetLogs(nullptr);
  EXPECT_EQ(ReadWholeFile(dir.Path() + "logs/2024.05.01.log"), "0\t01.05.24 09:05:03:007 -- somewhere\r\n");
}

TEST(Logs, DefaultFolderIsBesideTheProgram) {
  TTempFolder dir;
  SetProgramPath((dir.Path() + "kelto").c_str());
  {
    TLog log;
    log.DoLog("beside the program", ltNone);
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path() + "logs/")) {
    EXPECT_NE(ReadWholeFile(entry.path().string()).find("beside the program"), std::string::npos);
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// A busy day fills continuation after continuation; the log keeps moving on
// to the next file and starts over from the day file when that is gone.
TEST(LogContinuation, MovesOnAsFilesFillAndStartsOverWhenTheDayFileIsGone) {
  testing::TTempFolder dir;
  const std::string folder = dir.Path() + "logs/";
  const auto now = std::chrono::system_clock::from_time_t(1714554303);
  TLog log(folder, [&] { return now; });
  log.DoLog("first", ltNone);
  char day[32];
  std::tm tm{};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  localtime_r(&t, &tm);
  std::strftime(day, sizeof day, "%Y.%m.%d.log", &tm);
  const std::string dayFile = folder + day;
  for (int i = 0; i < 3; ++i) {
    const std::string full = i == 0 ? dayFile : dayFile + "(" + std::to_string(i - 1) + ").log";
    std::filesystem::resize_file(full, 2097152);
    log.DoLog("next", ltNone);
    EXPECT_TRUE(std::filesystem::exists(dayFile + "(" + std::to_string(i) + ").log")) << i;
  }
  std::filesystem::remove_all(folder);
  log.DoLog("again", ltNone);
  EXPECT_TRUE(std::filesystem::exists(dayFile));
  EXPECT_FALSE(std::filesystem::exists(dayFile + "(0).log"));
}

}  // namespace
}  // namespace kelto
