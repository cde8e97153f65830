// A guard against a second running instance: while a TMutex lives, it holds a
// POSIX record lock on the empty file <GetTempDir()>/<name>.pid, and another
// process making the same guard fails with EFOpenError (EFCreateError when the
// file was missing before). The lock dies with its process; the file stays.
//
// Record locks belong to the process, not to the descriptor: a second guard
// of the same name in the same process succeeds, and destroying it releases
// the first guard's lock as well. Keep one guard per name per process.
#pragma once

#include <string>

namespace kelto {

class TMutex {
 public:
  explicit TMutex(const std::string& AName);
  ~TMutex();
  TMutex(const TMutex&) = delete;
  TMutex& operator=(const TMutex&) = delete;

 private:
  std::string FFilePath;
  int FFileStream = -1;
};

// The system's temporary folder (SystemTempDir: TMPDIR, TMP or TEMP, else
// /tmp) joined with "tmp".
std::string GetTempDir();

}  // namespace kelto
