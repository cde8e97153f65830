#include "Platform/NameWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace kelto {

namespace {

constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A truncation is a modification too.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

TNameWatch::TNameWatch() : FFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

TNameWatch::~TNameWatch() {
  if (FFd >= 0) ::close(FFd);
}

void TNameWatch::Drop(int& AWatch) {
  if (AWatch >= 0) ::inotify_rm_watch(FFd, AWatch);
  AWatch = -1;
}

void TNameWatch::Arm(const std::string& AFolder, const std::string& AFile) {
  FArmed = false;
  if (FFd < 0) return;
  // The same path of the same file gives the same watch back; another one
  // (a folder made again, a file put in the place of another) a new one, and
  // the old one, which would only report what no longer matters, goes.
  const int folder = ::inotify_add_watch(FFd, AFolder.c_str(), kFolderEvents);
  if (folder != FFolderWatch) Drop(FFolderWatch);
  FFolderWatch = folder;
  int file = -1;
  if (!AFile.empty()) file = ::inotify_add_watch(FFd, AFile.c_str(), kFileEvents);
  if (file != FFileWatch) Drop(FFileWatch);
  FFileWatch = file;
  // Whatever came before the watches stand (a watch dropped reports its own
  // end) is of no use: the caller looks for itself now.
  Drain();
  FArmed = FFolderWatch >= 0 && (AFile.empty() || FFileWatch >= 0);
}

bool TNameWatch::Drain() {
  alignas(inotify_event) char events[4096];
  bool reported = false;
  for (;;) {
    const ssize_t n = ::read(FFd, events, sizeof events);
    if (n > 0) {
      reported = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: nothing (more) reported.
    return reported || (n < 0 && errno != EAGAIN);
  }
}

bool TNameWatch::Quiet() {
  if (FFd < 0) return false;
  if (Drain()) FArmed = false;
  return FArmed;
}

}  // namespace kelto
