// The cost of one log line, side by side with the two ends it lies between:
//   Log_Line        : TLog::DoLog of an HTTP request line, as the node writes
//                     two per request (the file stays open between lines);
//   OpenAppendClose : the same bytes appended by opening, writing and closing
//                     the file for every line, as a log that keeps nothing open
//                     does (with the folder test and the size test it needs);
//   Write_Limit     : one write() of the same bytes to a file already open, the
//                     least any log that reaches the file on every line costs.
// And the same three with 8 threads logging into one log at once, as the HTTP
// connection threads and the peer workers do:
//   Log_Line/threads:8        : TLog::DoLog, one line per iteration and thread;
//   LockedWrite/threads:8     : one write() per line under one lock, the least
//                               a log that writes every line under its lock
//                               costs (numbers in file order need one order);
//   Write_Limit/threads:8     : one write() per line and nothing else, the
//                               kernel's own order of appends.
// Run with repetitions and random interleaving so they alternate in
// rounds within one run. Every benchmark writes into its own temporary folder,
// cut back after each batch so the files never reach the 2 MiB continuation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Core/AppLogs.h"
#include "Platform/Sync.h"

namespace kelto {
namespace {

const std::string kText = "GET /version HTTP/1.1 127.0.0.1:53122";
// What the log writes for kText, give or take the line number and time.
const std::string kLine = "1234\t01.05.24 09:05:03:007 <- " + kText + "\r\n";
constexpr int kBatch = 20000;  // about 1.2 MB per batch

std::string NewFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelto-logbench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern + "/";
}

void EmptyFolder(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (::truncate(e.path().c_str(), 0) != 0) std::abort();
}

void Log_Line(benchmark::State& state) {
  const std::string folder = NewFolder();
  TLog log(folder, [] { return std::chrono::system_clock::now(); });
  int n = 0;
  for (auto _ : state) {
    log.DoLog(kText, ltIncom);
    if (++n == kBatch) {
      state.PauseTiming();
      EmptyFolder(folder);
      n = 0;
      state.ResumeTiming();
    }
  }
  std::filesystem::remove_all(folder);
}

void OpenAppendClose(benchmark::State& state) {
  const std::string folder = NewFolder();
  const std::string path = folder + "day.log";
  int n = 0;
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(::stat(folder.c_str(), &st));
    benchmark::DoNotOptimize(::stat(path.c_str(), &st));
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) std::abort();
    ::close(fd);
    if (++n == kBatch) {
      state.PauseTiming();
      EmptyFolder(folder);
      n = 0;
      state.ResumeTiming();
    }
  }
  std::filesystem::remove_all(folder);
}

void Write_Limit(benchmark::State& state) {
  const std::string folder = NewFolder();
  const int fd = ::open((folder + "day.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  int n = 0;
  for (auto _ : state) {
    if (::write(fd, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) std::abort();
    if (++n == kBatch) {
      state.PauseTiming();
      EmptyFolder(folder);
      n = 0;
      state.ResumeTiming();
    }
  }
  ::close(fd);
  std::filesystem::remove_all(folder);
}

// The 8-thread runs share one folder, made before and removed after each
// run; their files grow as the node's do (a log continues every 2 MiB).
std::string gSharedFolder;
TLog* gSharedLog = nullptr;
int gSharedFd = -1;
Mutex gWriteLock;

void SetUpShared(const benchmark::State&) {
  gSharedFolder = NewFolder();
  gSharedLog = new TLog(gSharedFolder, [] { return std::chrono::system_clock::now(); });
  gSharedFd = ::open((gSharedFolder + "day.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (gSharedFd < 0) std::abort();
}

void TearDownShared(const benchmark::State&) {
  delete gSharedLog;
  gSharedLog = nullptr;
  ::close(gSharedFd);
  std::filesystem::remove_all(gSharedFolder);
}

void Log_Line_Shared(benchmark::State& state) {
  for (auto _ : state) gSharedLog->DoLog(kText, ltIncom);
}

void LockedWrite_Shared(benchmark::State& state) {
  for (auto _ : state) {
    MutexLock guard(gWriteLock);
    if (::write(gSharedFd, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) std::abort();
  }
}

void Write_Limit_Shared(benchmark::State& state) {
  for (auto _ : state)
    if (::write(gSharedFd, kLine.data(), kLine.size()) != static_cast<ssize_t>(kLine.size())) std::abort();
}

BENCHMARK(Log_Line);
BENCHMARK(OpenAppendClose);
BENCHMARK(Write_Limit);
BENCHMARK(Log_Line_Shared)->Name("Log_Line")->Threads(8)->UseRealTime()->Setup(SetUpShared)->Teardown(TearDownShared);
BENCHMARK(LockedWrite_Shared)->Name("LockedWrite")->Threads(8)->UseRealTime()->Setup(SetUpShared)->Teardown(TearDownShared);
BENCHMARK(Write_Limit_Shared)->Name("Write_Limit")->Threads(8)->UseRealTime()->Setup(SetUpShared)->Teardown(TearDownShared);

}  // namespace
}  // namespace kelto

BENCHMARK_MAIN();
