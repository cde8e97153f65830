/*
 * Holds the settings folder and an empty TIniFile. GetFullPath joins the folder and "settings.ini"
 * with no separator, so the folder must end in "/".
 */
#include "Core/AppSettings.h"

#include "Platform/ProgramDir.h"

namespace kelto {

class TIniFile {};

TSettingsFile::TSettingsFile() : TSettingsFile(ProgramDir()) {}
TSettingsFile::TSettingsFile(std::string folder) : FPath(std::move(folder)), FIni(std::make_unique<TIniFile>()) {}
TSettingsFile::~TSettingsFile() = default;
void TSettingsFile::Init() {}
bool TSettingsFile::GetHTTPEnabled() { return false; }
bool TSettingsFile::CheckAddress(const std::string&) { return true; }
void TSettingsFile::SetHTTPPort(const std::string&) {}
std::string TSettingsFile::GetFullPath() const { return FPath + "settings.ini"; }
void TSettingsFile::AddNodes(const std::string&) {}

}  // namespace kelto
