#include "Update/UpdateCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <curl/curl.h>

#include "Core/AppConstants.h"
#include "Platform/ConsoleOutput.h"
#include "Platform/Checked.h"
#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/AtomicFile.h"
#include "Platform/Text.h"
#include "Update/UpdateHttp.h"
#include "Update/UpdateManifest.h"
#include "Update/UpdatePaths.h"
#include "Update/UpdateProgramCheck.h"
#include "Update/UpdateTypes.h"
#include "Update/UpdateUtils.h"
#include "Platform/Json.h"

namespace kelto {

namespace {

// A manifest is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxManifestSize = 1 << 20;
constexpr long kManifestTimeoutSeconds = 60;
constexpr long kPackageTimeoutSeconds = 30 * 60;
constexpr uint64_t kMaxPackageSize = uint64_t{256} << 20;
// What a download leaves free in the temporary folder at the least.
constexpr uint64_t kSpareSpace = uint64_t{16} << 20;

std::atomic<bool> GHandOverBarred{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A cached package may be sent as If-Modified-Since only when nobody else can
// have put it there: a regular file of ours that only we can write.
bool TrustedCachedFile(const std::string& APath, struct stat& AStat) {
  if (lstat(APath.c_str(), &AStat) != 0) return false;
  return S_ISREG(AStat.st_mode) && AStat.st_uid == geteuid() && (AStat.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The cached package, read alongside a new download of it, tells whether the
// new bytes are the same package (a server without Last-Modified).
class TSameBytes {
 public:
  TSameBytes(const std::string& APath, bool ACached) {
    int error = 0;
    if (ACached) FFd = OpenRegularFile(APath, O_RDONLY, 0, error);
  }
  ~TSameBytes() {
    if (FFd >= 0) close(FFd);
  }
  TSameBytes(const TSameBytes&) = delete;
  TSameBytes& operator=(const TSameBytes&) = delete;

  void Compare(const char* AData, size_t ASize) {
    if (FFd < 0) return;
    std::string cached;
    if (ReadUpTo(FFd, ASize, cached) != 0 || cached.size() != ASize || std::memcmp(cached.data(), AData, ASize) != 0) {
      close(FFd);
      FFd = -1;
    }
  }
  // All bytes so far were the cached file's, and it has no more.
  bool Same() {
    std::string rest;
    return FFd >= 0 && ReadUpTo(FFd, 1, rest) == 0 && rest.empty();
  }

 private:
  int FFd = -1;
};

}  // namespace

void BarHandOver() noexcept { GHandOverBarred.store(true); }

void ToLog(const std::string& AText) { ConsoleWriteLine(AText); }

TUpdateCore::TUpdateCore() {
  FDownloadsPath = TFolder::GetTempPath();
  FAppVersion = kAppVersion;
  FEvent.ResetEvent();
}

TUpdateCore::~TUpdateCore() { StopUpdate(); }

void TUpdateCore::StartUpdate() {
  if (FUpdatesRef.empty()) {
    ToLog("No update address in this build: updates are not checked");
    return;
  }
  if (FStarted.load()) {
    FEvent.SetEvent();
    return;
  }
  FStarted.store(true);
  FThread = std::thread([this] { Execute(); });
}

void TUpdateCore::StopUpdate() {
  if (!FStarted.exchange(false)) return;
  FEvent.SetEvent();
  if (FThread.joinable()) FThread.join();
  // A failure report handed over after the console stopped draining.
  DrainMainThreadQueue(std::chrono::milliseconds(0));
}

void TUpdateCore::Execute() {
  try {
    while (true) {
      FEvent.ResetEvent();
      GetAvailableUpdates();
      const int32_t c = CompareVersion(FAppVersion, FAvailableVersion);
      if (c < 0) {
        try {
          DownloadUpdatePackage();
          Install();
        } catch (const EPackageRefused& e) {
          ToLog(std::string("Package not installed: ") + e.what());
        }
      }
      const uint32_t interval = c == 0 ? FTuning.SameVersionInterval : FTuning.OtherVersionInterval;
      ToLog("Start check with interval: " + std::to_string(interval) + " ms");
      FEvent.WaitFor(interval);
      if (Stopping()) break;
    }
  } catch (const EUpdateStopped&) {
    // Our own stop cut a transfer short: nothing went wrong.
  } catch (const std::exception& e) {
    OnThreadTerminate(e.what());
  } catch (...) {
    OnThreadTerminate("unknown error");
  }
}

bool TUpdateCore::Stopping() const { return !FStarted.load() || GHandOverBarred.load(); }

void TUpdateCore::CheckStop() const {
  if (Stopping()) throw EUpdateStopped();
}

void TUpdateCore::Install() {
  CheckStop();
  // The record is the program's own: another node of this user, elsewhere,
  // is updated by the same package.
  const std::string program = TFolder::GetAppPath();
  TPackageStamp previous;
  const bool hadPrevious = ReadInstalledPackage(FCacheFolder, program, previous);
  if (hadPrevious && previous == FPackage) {
    // Handed over to once already: it held no newer program, or its updater
    // failed. It is not taken again until it changes.
    ToLog("Package already installed: " + DownloadPackage);
    return;
  }
  ToLog("Update current version " + FAppVersion + " to " + FAvailableVersion);
  ToLog("Install package: " + DownloadPackage);
  // The record is put back as it was unless the process was handed over.
  bool recorded = false;
  auto restore = [&] {
    if (!recorded) return;
    if (hadPrevious)
      WriteInstalledPackage(FCacheFolder, program, previous);
    else
      ForgetInstalledPackage(FCacheFolder, program);
  };
  TInstallSteps steps;
  steps.ProgramCheckTime = FTuning.ProgramCheckTime;
  steps.CheckStop = [this] { CheckStop(); };
  steps.BeforeHandOver = [&] {
    CheckStop();
    WriteInstalledPackage(FCacheFolder, program, FPackage);
    recorded = true;
    CheckStop();
  };
  TNotInstalled why;
  try {
    if (InstallPackage(DownloadPackage, steps, why)) return;
  } catch (const EUpdateStopped&) {
    restore();
    throw;
  }
  restore();
  if (why.CannotRun) {
    // Its program cannot run here: it is left alone like a package handed
    // over to, so that neither the next check nor a restart starts it again.
    // A record that cannot be written only costs a check of it again.
    try {
      WriteInstalledPackage(FCacheFolder, program, FPackage);
    } catch (const std::exception&) {
    }
  }
  ToLog(why.Reason.empty() ? "Package not installed" : "Package not installed: " + why.Reason);
}

void TUpdateCore::OnThreadTerminate(const std::string& AFailure) {
  // Handed over without waiting: the main thread may be joining this thread.
  PostToMainThread([AFailure] { ToLog("Exception: " + AFailure); });
}

void TUpdateCore::GetAvailableUpdates() {
  ToLog("Download update info");
  try {
    std::string body;
    THttpRequest request;
    request.Url = FUpdatesRef;
    request.CAInfo = FTuning.CAInfo;
    request.TimeoutSeconds = kManifestTimeoutSeconds;
    request.Stopped = [this] { return Stopping(); };
    request.OnData = [&body](const char* AData, size_t ASize) {
      if (body.size() + ASize > kMaxManifestSize) throw ERangeError();
      body.append(AData, ASize);
    };
    const THttpResponse response = HttpGet(request);
    CheckResponse(response.Status, response.Reason);

    const TManifestEntry entry = ReadManifest(body);
    URIPackage = entry.Path;
    FAvailableVersion = entry.Version;
    FAvailableDate = entry.Date;
  } catch (const EUpdateStopped&) {
    throw;
  } catch (const std::exception& e) {
    throw Exception(std::string("impossible to get updates: ") + e.what());
  }
  ToLog("Available version: " + FAvailableVersion + " " + LocalDateTimeText(static_cast<std::time_t>(FAvailableDate)));
}

void TUpdateCore::DownloadUpdatePackage() {
  ToLog("Download package: " + URIPackage);
  // What an https manifest names must come with the same check of its sender.
  if (IsHttpsAddress(FUpdatesRef) && !IsHttpsAddress(URIPackage))
    throw EPackageRefused("The package's address must be https, as the manifest's is");
  const char* const tooLarge = "The package is larger than 256 MiB";
  try {
    FCacheFolder = PackageCacheFolder(FDownloadsPath);
    DownloadPackage = FCacheFolder + "/" + PackageFileName(URIPackage);
    THttpRequest request;
    request.Url = URIPackage;
    request.CAInfo = FTuning.CAInfo;
    request.TimeoutSeconds = kPackageTimeoutSeconds;
    request.MaxSize = kMaxPackageSize;
    request.Stopped = [this] { return Stopping(); };
    struct stat cached {};
    const bool conditional = TrustedCachedFile(DownloadPackage, cached);
    if (conditional) request.Headers.push_back("If-Modified-Since: " + ToGMTTime(cached.st_mtime));
    const uint64_t free = FreeSpace(FCacheFolder);
    if (free <= kSpareSpace) throw EInOutError("Not enough free space in \"" + FCacheFolder + "\"");
    // The body goes to a private file that becomes the package only after a
    // complete 200: a cut transfer never turns into a package that a later
    // 304 would have us install.
    TAtomicFile temp(DownloadPackage, std::nullopt, PackageFileFailure);
    TSameBytes same(DownloadPackage, conditional);
    uint64_t received = 0;
    request.OnData = [&](const char* AData, size_t ASize) {
      received += ASize;
      if (received > kMaxPackageSize) throw EPackageRefused(tooLarge);
      if (received > free - kSpareSpace) throw EInOutError("Not enough free space in \"" + FCacheFolder + "\"");
      same.Compare(AData, ASize);
      temp.Write(AData, ASize);
    };
    const THttpResponse response = HttpGet(request);
    if (response.Status == 200) {
      temp.Commit();
      // The same bytes as the cached package are the same package and keep
      // its date, so that a server with no or a changing Last-Modified
      // cannot make one package look new at every check. Otherwise the
      // server's date, else the time of the download; never a date in the
      // future, which would make every later If-Modified-Since hide a
      // replaced package.
      const std::time_t now = std::time(nullptr);
      const std::time_t modified = response.LastModified.empty() ? -1 : curl_getdate(response.LastModified.c_str(), nullptr);
      std::time_t date = now;
      if (same.Same() && cached.st_mtime <= now)
        date = cached.st_mtime;
      else if (modified != -1)
        date = std::min(modified, now);
      const struct timespec times[2] = {{0, UTIME_OMIT}, {date, 0}};
      if (utimensat(AT_FDCWD, DownloadPackage.c_str(), times, 0) != 0) throw Exception(ErrnoText(errno));
      FPackage = {URIPackage, static_cast<int64_t>(date)};
    } else if (response.Status == 304 && conditional) {
      FPackage = {URIPackage, static_cast<int64_t>(cached.st_mtime)};
    } else {
      CheckResponse(response.Status, response.Reason);
    }
  } catch (const EUpdateStopped&) {
    throw;
  } catch (const EPackageRefused&) {
    throw;
  } catch (const EBodyTooLarge&) {
    throw EPackageRefused(tooLarge);
  } catch (const std::exception& e) {
    throw Exception(std::string("impossible to download update: ") + e.what());
  }
}

bool AppRunAsUpdater(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], "update") == 0; }

void TUpdateCore::RunAsUpdater(int argc, char** argv) {
  if (!AppRunAsUpdater(argc, argv)) return;
  if (argc == 3 && std::strcmp(argv[2], kProgramCheckArgument) == 0) {
    // The node that is about to hand over asks whether this program runs.
    ToLog(kProgramCheckAnswer);
    _exit(0);
  }
  const std::string program = argc > 2 ? argv[2] : "";
  const std::string package = argc > 3 ? argv[3] : "";
  try {
    UpdatePackage(program, package);
  } catch (const std::exception& e) {
    // Nothing of the program was replaced: the old program runs on. The node
    // recorded this package before handing over, so it does not take it again.
    std::fprintf(stderr, "Update failed: %s\n", e.what());
    std::fflush(stderr);
    Exec({program, "updated"});
    std::fprintf(stderr, "Failed to start %s: %s\n", program.c_str(), ErrnoText(errno).c_str());
    std::fflush(stderr);
    _exit(217);
  }
  // Reached only when the updated program could not be started: the program
  // file is already replaced, and a supervisor must see the failure.
  std::fprintf(stderr, "Failed to start %s: %s\n", program.c_str(), ErrnoText(errno).c_str());
  std::fflush(stderr);
  _exit(1);
}

}  // namespace kelto
