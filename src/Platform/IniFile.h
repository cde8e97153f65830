// An in-memory INI document with the node's reading rules: names match
// regardless of ASCII letter case, lines are trimmed, ";" starts a comment line,
// and writing produces one "[section]" line, its "key=value" lines and one
// empty line per section, LF-terminated. Not thread-safe; the caller owns it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto {

class TIniFile {
 public:
  TIniFile() = default;

  // Replaces the contents with the parsed text (UTF-8, with or without a BOM).
  // Lines before the first section and lines without "=" are ignored; of a key
  // given twice in a section the first wins.
  void SetText(std::string_view text);
  // The contents in file layout, without a BOM.
  std::string GetText() const;

  // Reads the whole file; raises EFOpenError when it cannot be read or is no
  // regular file (a FIFO or device is never opened, so this never blocks).
  void LoadFromFile(const std::string& path);
  // Writes a UTF-8 BOM and GetText() over the file; raises EFCreateError when
  // the file cannot be created or something other than a regular file has the
  // name, EStreamError when it cannot be written (the half-written file is
  // removed then).
  void SaveToFile(const std::string& path) const;

  // The value of the key, or `def` when the section or key is absent.
  std::string ReadString(std::string_view section, std::string_view key, const std::string& def) const;
  // Sets the value, adding the section and key at the end when absent.
  void WriteString(std::string_view section, std::string_view key, const std::string& value);

 private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Values;
  };

  // Index of the section, or FSections.size() when absent.
  size_t IndexOfSection(std::string_view name) const;

  std::vector<TSection> FSections;
};

}  // namespace kelto
