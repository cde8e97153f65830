/*
 * Carries out the steps of TAtomicFile. The constructor makes a hidden temporary file beside the
 * target, Write appends to it, and Commit flushes, closes and renames it onto the target, then
 * flushes the folder. Every failure goes through Fail, which raises EInOutError itself if the
 * caller's wording returns. The destructor closes a descriptor still open and unlinks the
 * temporary file unless Commit set FKept.
 */
#include "Platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"

namespace kelto {

TAtomicFile::TAtomicFile(std::string APath, std::optional<mode_t> AMode, TAtomicFileWording AWording)
    : FPath(std::move(APath)), FWording(AWording) {
  const size_t slash = FPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : FPath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? FPath : FPath.substr(slash + 1);
  // For example, "/data/keys.json" gives "/data/.keys.json.XXXXXX", and a bare "keys.json" gives
  // ".keys.json.XXXXXX" in the working folder; mkostemp replaces the X's inside FTempPath itself.
  FTempPath = folder + "." + name + ".XXXXXX";
  FFd = ::mkostemp(FTempPath.data(), O_CLOEXEC);
  if (FFd < 0) Fail(TAtomicStep::Create, errno);
  if (AMode && ::fchmod(FFd, *AMode) != 0) {
    // No destructor runs for a constructor that raises.
    const int err = errno;
    ::close(FFd);
    ::unlink(FTempPath.c_str());
    Fail(TAtomicStep::Write, err);
  }
}

TAtomicFile::~TAtomicFile() {
  if (FFd >= 0) ::close(FFd);
  if (!FKept) ::unlink(FTempPath.c_str());
}

void TAtomicFile::Fail(TAtomicStep AStep, int AErr) const {
  FWording(AStep, AErr, FPath, FTempPath);
  // A wording that forgot to raise still must not let the write pass.
  throw EInOutError("Cannot write file \"" + FPath + "\". " + ErrnoText(AErr));
}

void TAtomicFile::Write(const void* AData, size_t ASize) {
  if (const int err = WriteFully(FFd, AData, ASize)) Fail(TAtomicStep::Write, err);
}

void TAtomicFile::Commit(std::chrono::milliseconds ARetryAfter) {
  if (::fsync(FFd) != 0) Fail(TAtomicStep::Write, errno);
  // FFd becomes -1 before the close, so the destructor never closes this descriptor a second time,
  // even when a later step raises.
  const int fd = std::exchange(FFd, -1);
  // Linux frees the descriptor even when close is interrupted, and the
  // content is already on disk.
  if (::close(fd) != 0 && errno != EINTR) Fail(TAtomicStep::Write, errno);
  if (::rename(FTempPath.c_str(), FPath.c_str()) != 0) {
    if (ARetryAfter.count() <= 0) Fail(TAtomicStep::Replace, errno);
    std::this_thread::sleep_for(ARetryAfter);
    if (::rename(FTempPath.c_str(), FPath.c_str()) != 0) Fail(TAtomicStep::Replace, errno);
  }
  // From here on the temporary name no longer exists, so the destructor must not unlink it; a
  // failed folder flush after this is ignored.
  FKept = true;
  const std::string folder = FolderOf(FPath);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void WriteFileAtomically(const std::string& APath, std::string_view AContent, std::optional<mode_t> AMode,
                         TAtomicFileWording AWording) {
  TAtomicFile file(APath, AMode, AWording);
  file.Write(AContent.data(), AContent.size());
  file.Commit();
}

}  // namespace kelto
