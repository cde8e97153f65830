/*
 * Returns the first non-empty TMPDIR, TMP or TEMP, else "/tmp", with trailing slashes cut, so
 * "/tmp/" gives "/tmp".
 */
#include "Platform/TempDir.h"

#include <cstdlib>

namespace kelto {

std::string SystemTempDir() {
  std::string path = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      path = value;
      break;
    }
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace kelto
