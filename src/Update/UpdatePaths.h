// The names the updater works with: the program's and the temporary folder's
// paths, a package's local file name and kind, and the archive entry names it
// accepts. Any thread may call them.
#pragma once

#include <string>

namespace kelto {

// Paths of the node's environment (all without a trailing "/").
class TFolder {
 public:
  // The two paths joined by one "/".
  static std::string Combine(const std::string& APath1, const std::string& APath2);
  // The program file as it was started (ProgramFile).
  static std::string GetAppPath();
  // The system's temporary folder (SystemTempDir).
  static std::string GetTempPath();
};

// True when the name ends with ".zip", letter case ignored.
bool FileIsZip(const std::string& AName);

// True when an archive entry name stays inside the folder it is extracted to:
// not empty, not absolute, no "..", "." or empty segment (a final "/" of a
// folder entry aside), no backslash.
bool SafeEntryName(const std::string& AName);

// The local file name of a package address: the text after its last "/"
// (query included), or the whole address when it has none.
std::string PackageFileName(const std::string& AUri);

}  // namespace kelto
