// TAtomicFile: a file that appears under its name whole or not at all. The
// content goes into a hidden temporary file ".<name>.XXXXXX" in the target's
// folder (hidden, and not ending like the file itself, so no reader of the
// folder takes it for one), is written whole or streamed, given its mode,
// flushed to disk and renamed onto the name (a link at the name is replaced,
// never followed); the folder is then flushed, so that the rename itself
// survives a power loss. Any failure removes the temporary file and raises;
// the name keeps its old content or gets the new one, never a mix, and a crash
// leaves at most a hidden temporary file.
//
// The messages of the failures belong to the caller (TAtomicFileWording):
// key files and update packages each keep the wording their readers know.
// One object belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// The step of a write that failed.
enum class TAtomicStep {
  Create,   // the temporary file could not be made
  Write,    // its mode, content or flush
  Replace,  // the rename onto the name
};

// Raises the project's exception for a failed step of the write of APath
// (ATempPath: the temporary file, or its pattern for Create; AErr: the errno).
// Must not return.
using TAtomicFileWording = void (*)(TAtomicStep AStep, int AErr, const std::string& APath,
                                    const std::string& ATempPath);

class TAtomicFile {
 public:
  // Makes the temporary file beside APath and gives it AMode (without one it
  // keeps 0600).
  TAtomicFile(std::string APath, std::optional<mode_t> AMode, TAtomicFileWording AWording);
  // Removes the temporary file unless Commit put it in place.
  ~TAtomicFile();
  TAtomicFile(const TAtomicFile&) = delete;
  TAtomicFile& operator=(const TAtomicFile&) = delete;

  void Write(const void* AData, size_t ASize);
  // Flushes the content, renames the file onto the name and flushes the
  // folder (a folder that cannot be flushed is no failure: the file is whole
  // either way). With ARetryAfter a failed rename is tried once more after
  // that time. Call at most once, after the last Write.
  void Commit(std::chrono::milliseconds ARetryAfter = std::chrono::milliseconds(0));

 private:
  [[noreturn]] void Fail(TAtomicStep AStep, int AErr) const;

  std::string FPath;
  std::string FTempPath;
  TAtomicFileWording FWording;
  int FFd = -1;
  bool FKept = false;
};

// The whole content in one go.
void WriteFileAtomically(const std::string& APath, std::string_view AContent, std::optional<mode_t> AMode,
                         TAtomicFileWording AWording);

}  // namespace kelto
