// TUpdateCore: the updater. One background thread reads the update manifest,
// compares its version with the node's own, downloads a newer package into the
// temporary folder and hands the process over to it (UpdateUtils). Between
// checks it sleeps on an event: 600000 ms when the versions are equal, 86400000
// ms otherwise. A package it will not take (for its address, an https
// manifest naming any other, its size or its content) is reported as "Package
// not installed: <reason>" and looked at again after the wait; any other
// failure of a check ends the thread for the rest of the run; its message is printed as "Exception: <message>" by the main thread
// (handed over through the console's main-thread queue). Progress lines go to
// standard output through ToLog, never to the log files.
//
// Downloads are bounded (a manifest 1 MiB in 60 s, a package 256 MiB in 30
// minutes, never the temporary folder's last free bytes) and kept in the
// package cache (UpdateCache.h), dated by the server's Last-Modified, else by
// the download. A package is handed over to at most once for a program file:
// the one last handed over to, or whose program was found unable to run,
// found again, is reported and left alone for a day. A stop, or a
// stop signal (BarHandOver), cuts a transfer short and is checked before the
// installation, through the archive's checks and right before the hand-over,
// so the process is never replaced once the node stops.
// Without a manifest address nothing is checked and no thread runs.
//
// The core creates the updater in its constructor, sets UpdatesRef, calls
// StartUpdate as the last step of its Run and stops it (StopUpdate) in its
// Stop; the destructor stops it too. Construction, StartUpdate, StopUpdate
// and destruction belong to one thread (the main thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#include "Platform/Event.h"
#include "Update/UpdateCache.h"

namespace kelto {

// The manifest address and the CA bundle compiled into this build.
const char* CompiledUpdatesRef();
const char* CompiledUpdatesCAInfo();

// What a test may shorten or replace; a node keeps these defaults.
struct TUpdateTuning {
  // Milliseconds to the next check: after a manifest of the node's own
  // version, and after any other.
  uint32_t SameVersionInterval = 600000;
  uint32_t OtherVersionInterval = 86400000;
  // How long a package's program has to answer its check.
  std::chrono::milliseconds ProgramCheckTime{10000};
  // The CA bundle of https requests; empty: the system's store.
  std::string CAInfo = CompiledUpdatesCAInfo();
};

class TUpdateCore {
 public:
  TUpdateCore();
  ~TUpdateCore();
  TUpdateCore(const TUpdateCore&) = delete;
  TUpdateCore& operator=(const TUpdateCore&) = delete;

  // The manifest address of every later check.
  void SetUpdatesRef(const std::string& AUpdatesRef) { FUpdatesRef = AUpdatesRef; }
  // Replaces the defaults; before StartUpdate.
  void Tune(const TUpdateTuning& ATuning) { FTuning = ATuning; }

  // The first call starts the thread, whose first check begins at once; a
  // later call makes a waiting thread check at once. Without a manifest
  // address it prints that no updates are checked and starts nothing.
  void StartUpdate();
  // Ends the thread and waits for it; aborts a transfer in progress. Prints
  // nothing itself, but runs a failure report that arrived meanwhile. Does
  // nothing before StartUpdate or a second time.
  void StopUpdate();

  // The updater mode: when argv[1] is exactly "update" and argv[2] is
  // kProgramCheckArgument alone, prints kProgramCheckAnswer and ends with
  // status 0 (the node asks so before it hands over). Otherwise, when argv[1]
  // is exactly "update", installs the package
  // argv[3] over the program argv[2] and starts it with "updated"; never
  // returns then. When the installation fails, the old program, unchanged, is
  // started with "updated" instead; when no program can be started the
  // process ends with a line on standard error, status 1 after the program
  // was replaced and 217 before. Otherwise returns at once. Makes no file but
  // in the program's folder.
  static void RunAsUpdater(int argc, char** argv);

 private:
  void Execute();
  void GetAvailableUpdates();
  void DownloadUpdatePackage();
  void Install();
  void OnThreadTerminate(const std::string& AFailure);
  // The updater or the whole process is stopping (StopUpdate, BarHandOver).
  bool Stopping() const;
  // Raises EUpdateStopped once Stopping.
  void CheckStop() const;

  std::atomic<bool> FStarted{false};
  std::string FUpdatesRef;
  TUpdateTuning FTuning;
  std::string FAppVersion;
  // Written and read by the update thread only.
  std::string FAvailableVersion;
  int64_t FAvailableDate = 0;
  std::string FDownloadsPath;
  std::string DownloadPackage;
  std::string URIPackage;
  std::string FCacheFolder;
  TPackageStamp FPackage;  // the package at DownloadPackage
  std::thread FThread;
  TEvent FEvent;
};

// Called by the stop signal's handler (async-signal-safe): from then on no
// update hands the process over, whatever the updater's own state.
void BarHandOver() noexcept;

// Writes AText and a line feed to standard output as one whole line, under the
// console's lock, and flushes.
void ToLog(const std::string& AText);

// True when argv[1] is exactly "update".
bool AppRunAsUpdater(int argc, char** argv);

}  // namespace kelto
