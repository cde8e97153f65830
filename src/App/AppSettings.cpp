#include "App/AppSettings.h"

#include <sys/stat.h>

#include <algorithm>

#include "Net/NetData.h"
#include "Platform/Exceptions.h"
#include "Platform/IniFile.h"
#include "Platform/ProgramDir.h"
#include "Platform/Text.h"

namespace kelto {

namespace {

constexpr char kConnections[] = "connections";
constexpr char kHTTP[] = "http";

// A regular file, links followed: a folder of that name is no settings file.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TSettingsFile::TSettingsFile() : TSettingsFile(ProgramDir()) {}

TSettingsFile::TSettingsFile(std::string folder) : FPath(std::move(folder)), FIni(std::make_unique<TIniFile>()) {
  const std::string path = GetFullPath();
  if (FileExists(path)) {
    FIni->LoadFromFile(path);
    return;
  }
  // Only a missing file is written; an existing one is never completed. A
  // folder, FIFO or device at the name is refused by the write, by name and
  // without being opened.
  FIni->WriteString(kConnections, "listen_to", "0.0.0.0:50000");
  FIni->WriteString(kConnections, "nodes", "[]");
  FIni->WriteString(kHTTP, "enabled", "True");
  FIni->WriteString(kHTTP, "port", "8917");
  FIni->SaveToFile(path);
}

TSettingsFile::~TSettingsFile() = default;

void TSettingsFile::Init() {
  // The values come from the constructor's read, but the file must still be there.
  if (!FileExists(GetFullPath())) throw Exception("Settings file not found. Please, restart the application");

  const std::string listenTo = FIni->ReadString(kConnections, "listen_to", "");
  if (listenTo.empty()) throw Exception("incorrect settings file");
  if (!CheckAddress(listenTo)) throw Exception("address \"" + listenTo + "\" is invalid");
  ListenTo = listenTo;
  // CheckAddress found a ":" and integer text around it; only a ":" placed
  // before a "." ("1:2.3.4.5") leaves a port that is no integer text.
  const auto hostAndPort = Split(listenTo, ":");
  FListenHost = hostAndPort[0];
  FListenPort = StrToInt(hostAndPort[1]);

  AddNodes(FIni->ReadString(kConnections, "nodes", ""));

  // Required even when the HTTP API is disabled.
  const std::string port = FIni->ReadString(kHTTP, "port", "");
  if (port.empty()) throw Exception("incorrect settings file");
  SetHTTPPort(port);
}

bool TSettingsFile::GetHTTPEnabled() { return StrToBool(FIni->ReadString(kHTTP, "enabled", "False")); }

bool TSettingsFile::CheckAddress(const std::string& AAddress) {
  if (AAddress.find('.') == std::string::npos || AAddress.find(':') == std::string::npos) return false;
  const auto parts = Split(AAddress, ".:");
  if (parts.size() != 5) return false;
  int32_t value;
  for (const auto& part : parts)
    if (!TryStrToInt(part, value)) return false;
  return true;
}

void TSettingsFile::SetHTTPPort(const std::string& APort) {
  int32_t value;
  if (!TryStrToInt(APort, value) || value < 0 || value > 65535)
    throw Exception("HTTP port \"" + APort + "\" is invalid");
  HTTPPort = static_cast<uint16_t>(value);
}

std::string TSettingsFile::GetFullPath() const { return FPath + "settings.ini"; }

// Entries are taken as written, blanks included: the node client judges them.
void TSettingsFile::AddNodes(const std::string& ANodes) {
  size_t first = 0, last = ANodes.size();
  while (first < last && (ANodes[first] == '[' || ANodes[first] == ']')) ++first;
  while (last > first && (ANodes[last - 1] == '[' || ANodes[last - 1] == ']')) --last;
  InitNetData();
  std::vector<std::string> entries = Split(std::string_view(ANodes).substr(first, last - first), ",");
  entries.erase(std::remove(entries.begin(), entries.end(), ListenTo), entries.end());
  // All at once: a long list must not cost a sorted insert per entry.
  Nodes->AddNodesToPool(entries);
}

}  // namespace kelto
