/*
 * Parses, edits and writes INI text held as an ordered list of sections, each an ordered list of
 * key/value pairs. SetText rebuilds that list from text, GetText writes it back, and LoadFromFile
 * and SaveToFile wrap the two with file reading and writing. Every name lookup goes through
 * SameText, so case is ignored while the first spelling stored is kept.
 */
#include "Platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/Text.h"

namespace kelto {

namespace {

// The UTF-8 byte order mark, stripped on reading and written before the text on saving.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Lines end at LF, CR or CR LF.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // A CR followed directly by LF ends one line, not two: "a\r\nb" yields "a" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A last line without a terminator is kept, while a terminator at the very end adds no empty
  // line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

void TIniFile::SetText(std::string_view text) {
  FSections.clear();
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  TSection* current = nullptr;
  for (std::string_view line : SplitLines(text)) {
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    // A bracketed line names a section; a name seen again, in any letter case, reopens the earlier
    // section, so its keys merge into it.
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      const std::string_view name = Trim(line.substr(1, line.size() - 2));
      const size_t index = IndexOfSection(name);
      if (index == FSections.size()) FSections.push_back(TSection{std::string(name), {}});
      current = &FSections[index];
      continue;
    }
    // Pairs before any section have no section to go into.
    if (!current) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the spaces next to the first "=" are trimmed here, since the outer ones went with the
    // line: "a = b=c" gives key "a" and value "b=c".
    const std::string_view key = TrimRight(line.substr(0, eq));
    const std::string_view value = TrimLeft(line.substr(eq + 1));
    bool known = false;
    for (const auto& kv : current->Values) known = known || SameText(kv.first, key);
    if (!known) current->Values.emplace_back(std::string(key), std::string(value));
  }
}

std::string TIniFile::GetText() const {
  std::string out;
  for (const auto& section : FSections) {
    out += '[' + section.Name + "]\n";
    for (const auto& kv : section.Values) out += kv.first + '=' + kv.second + '\n';
    out += '\n';
  }
  return out;
}

void TIniFile::LoadFromFile(const std::string& path) {
  int err = 0;
  const int fd = OpenRegularFile(path, O_RDONLY, 0, err);
  if (fd < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + ErrnoText(err));
  std::string text;
  // A non-zero result is the error number that the message reports.
  err = ReadUpTo(fd, text.max_size(), text);
  ::close(fd);
  if (err != 0) throw EFOpenError("Cannot open file \"" + path + "\". " + ErrnoText(err));
  SetText(text);
}

void TIniFile::SaveToFile(const std::string& path) const {
  // GetText gives no BOM, so it is prepended here, and SetText strips it again on loading.
  const std::string bytes = std::string(kBom) + GetText();
  int err = 0;
  const int fd = OpenRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, err);
  if (fd < 0) throw EFCreateError("Cannot create file \"" + path + "\". " + ErrnoText(err));
  // A half-written file would be read as it is at the next start; none is
  // better than a truncated one.
  if ((err = WriteFully(fd, bytes.data(), bytes.size())) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    throw EStreamError("Cannot write file \"" + path + "\". " + ErrnoText(err));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    err = errno;
    ::unlink(path.c_str());
    throw EStreamError("Cannot write file \"" + path + "\". " + ErrnoText(err));
  }
}

size_t TIniFile::IndexOfSection(std::string_view name) const {
  size_t index = 0;
  while (index < FSections.size() && !SameText(FSections[index].Name, name)) ++index;
  return index;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, const std::string& def) const {
  const size_t index = IndexOfSection(section);
  if (index == FSections.size()) return def;
  for (const auto& kv : FSections[index].Values)
    if (SameText(kv.first, key)) return kv.second;
  return def;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, const std::string& value) {
  const size_t index = IndexOfSection(section);
  // A new section is pushed at position FSections.size(), which is the index already returned, so
  // the same index serves both cases.
  if (index == FSections.size()) FSections.push_back(TSection{std::string(section), {}});
  TSection& s = FSections[index];
  for (auto& kv : s.Values) {
    if (SameText(kv.first, key)) {
      kv.second = value;
      return;
    }
  }
  s.Values.emplace_back(std::string(key), value);
}

}  // namespace kelto
