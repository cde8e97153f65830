#include "Core/AppLogs.h"

#include <atomic>

#include "Platform/ProgramDir.h"

namespace kelto {

TLog::TLog() : FPath(ProgramDir() + "logs/"), FClock([] { return std::chrono::system_clock::now(); }) {}
TLog::TLog(std::string folder, TClock clock) : FPath(std::move(folder)), FClock(std::move(clock)) {}
void TLog::DoLog(const std::string&, TLogType) {}
std::string TLog::CutLogString(const std::string& ALogStr) { return ALogStr; }
int64_t TLog::GetFileSize(const std::string&) { return -1; }

namespace {
auto& LogsRef() {
  static auto* p = new std::atomic<std::shared_ptr<TLog>>();
  return *p;
}
}  // namespace

std::shared_ptr<TLog> GetLogs() { return LogsRef().load(); }
void SetLogs(std::shared_ptr<TLog> log) { LogsRef().store(std::move(log)); }
void DoLog(const std::string& AText, TLogType AType) {
  if (auto log = GetLogs()) log->DoLog(AText, AType);
}

}  // namespace kelto
