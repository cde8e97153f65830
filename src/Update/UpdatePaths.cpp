/*
 * Builds paths from the program's and system temporary folders and checks package and archive
 * entry names as plain text, without touching the file system.
 */
#include "Update/UpdatePaths.h"

#include "Platform/ProgramDir.h"
#include "Platform/TempDir.h"
#include "Platform/Text.h"

namespace kelto {

std::string TFolder::Combine(const std::string& APath1, const std::string& APath2) {
  // An empty first path yields the second unchanged; "a/" with "b" and "a" with "b" both give
  // "a/b".
  if (APath1.empty()) return APath2;
  if (APath1.back() == '/') return APath1 + APath2;
  return APath1 + "/" + APath2;
}

std::string TFolder::GetAppPath() { return ProgramFile(); }

std::string TFolder::GetTempPath() { return SystemTempDir(); }

bool FileIsZip(const std::string& AName) {
  return AName.size() >= 4 && SameText(std::string_view(AName).substr(AName.size() - 4), ".zip");
}

bool SafeEntryName(const std::string& AName) {
  if (AName.empty() || AName[0] == '/') return false;
  if (AName.find('\\') != std::string::npos || AName.find('\0') != std::string::npos) return false;
  const auto parts = Split(AName, "/");
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (parts[i] == ".." || parts[i] == ".") return false;
    // "dir/" passes through its final empty segment, while "a//b" and "/x" fail.
    if (parts[i].empty() && !(last && i > 0)) return false;  // only a folder entry's final "/"
  }
  return true;
}

std::string PackageFileName(const std::string& AUri) {
  const size_t slash = AUri.rfind('/');
  return slash == std::string::npos ? AUri : AUri.substr(slash + 1);
}

}  // namespace kelto
