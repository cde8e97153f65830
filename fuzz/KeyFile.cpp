// The key-file reader over any content: the input is written as a key file in
// a temporary folder and read back as lines. Beside the sanitizers it checks
// what the reader promises: no line holds a line end, a file over 64 KiB gives
// nothing, and the lines joined again make the content (without its BOM) up to
// the kind of each line end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "App/AppCoreKeys.h"
#include "TempFolder.h"

namespace {

const kelto::testing::TTempFolder& Folder() {
  static const kelto::testing::TTempFolder folder;
  return folder;
}

// Every line end made one LF.
std::string UnifiedEnds(const std::string& AText) {
  std::string out;
  for (size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '\r') {
      out += '\n';
      if (i + 1 < AText.size() && AText[i + 1] == '\n') ++i;
    } else {
      out += AText[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  std::string content(reinterpret_cast<const char*>(AData), ASize);
  const std::string path = Folder().Path() + "0xkey.txt";
  kelto::testing::WriteWholeFile(path, content);
  const auto lines = kelto::ReadKeyFileLines(path);
  if (content.size() > 64 * 1024) {
    if (lines) std::abort();
    return 0;
  }
  if (!lines) std::abort();
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
  std::string joined;
  for (const auto& line : *lines) {
    if (line.find_first_of("\r\n") != std::string::npos) std::abort();
    joined += line + "\n";
  }
  std::string expected = UnifiedEnds(content);
  if (!expected.empty() && expected.back() != '\n') expected += '\n';
  if (joined != expected) std::abort();
  return 0;
}
