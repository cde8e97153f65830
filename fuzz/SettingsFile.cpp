// The settings file over any content: settings.ini is written from the input
// in a temporary folder, read the way the node reads it at start-up, and
// checked. Beside the sanitizers it checks that only the project's exceptions
// come out, and that the INI reader keeps what it writes: the text written
// from what was read reads back as that same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "App/AppSettings.h"
#include "Net/NetData.h"
#include "Platform/Exceptions.h"
#include "Platform/IniFile.h"
#include "TempFolder.h"

namespace {

const kelto::testing::TTempFolder& Folder() {
  static const kelto::testing::TTempFolder folder;
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);

  kelto::TIniFile ini;
  ini.SetText(text);
  const std::string written = ini.GetText();
  kelto::TIniFile again;
  again.SetText(written);
  if (again.GetText() != written) std::abort();

  // Init adds to the process's node pool; each input starts from an empty one.
  if (kelto::Nodes) *kelto::Nodes = kelto::TNodesConnectManager();
  kelto::ListenTo.clear();
  kelto::testing::WriteWholeFile(Folder().Path() + "settings.ini", text);
  try {
    kelto::TSettingsFile settings(Folder().Path());
    settings.Init();
    settings.GetHTTPEnabled();
  } catch (const kelto::Exception&) {
  }
  return 0;
}
