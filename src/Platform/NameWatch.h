// TNameWatch: tells, without walking a path, that nothing happened to the
// names in one folder (nothing created, removed or moved there, the folder
// itself neither removed nor moved) and, when asked, to the contents of one
// file, since it was armed. Built on inotify, whose events are queued by the
// very call that changes a name, so a change made before Quiet is called is
// always seen. A file written through the watch's own process still counts:
// watch only a file that the caller does not write itself.
//
// One thread at a time may use it (its owner serialises the calls). Without
// inotify (no instance or watch left) it is never quiet, and the caller looks
// for itself every time.
#pragma once

#include <string>

namespace kelto {

class TNameWatch {
 public:
  TNameWatch();
  ~TNameWatch();
  TNameWatch(const TNameWatch&) = delete;
  TNameWatch& operator=(const TNameWatch&) = delete;

  // Watches AFolder's names and, when AFile is not empty, AFile's contents,
  // from now on; the caller then looks at them itself once. Any watch of an
  // earlier call that these do not repeat is dropped.
  void Arm(const std::string& AFolder, const std::string& AFile);
  // True when armed and nothing was reported since; false otherwise, and
  // then it stays false until armed again.
  bool Quiet();

 private:
  void Drop(int& AWatch);
  // Reads every event reported so far; true when there was any (or the
  // watch can no longer tell).
  bool Drain();

  int FFd = -1;
  int FFolderWatch = -1;
  int FFileWatch = -1;
  bool FArmed = false;
};

}  // namespace kelto
