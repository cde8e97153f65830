// The updater's package cache: a folder of the node's user alone (mode 0700,
// "kelto-updates-<uid>" in the system's temporary folder) that keeps the
// downloaded packages between checks and runs, and, for each program file,
// the record of the package last handed over to for it (its address and
// date). Another user can neither reuse, remove nor block the packages of
// this one; a node that was handed a package which turns out to hold no newer
// program does not hand over to the same package again, while another node of
// the same user, a program elsewhere, is still updated by it.
//
// Called by the update thread, and by the tests; no state of its own.
#pragma once

#include <cstdint>
#include <string>

namespace kelto {

// The cache folder under ATempPath, made when missing. Raises EInOutError
// when it cannot be made, or when what is there is not a folder of this user
// (a link, a file, another user's folder); a folder of ours with a wider mode
// is narrowed to 0700.
std::string PackageCacheFolder(const std::string& ATempPath);

// A package as the updater knows it: where it came from and its date (seconds
// since 1970, the cached file's modification time).
struct TPackageStamp {
  std::string Address;
  int64_t Date = 0;
  bool operator==(const TPackageStamp&) const = default;
};

// The record of the package last handed over to for the program file
// AProgram (its path as the updater replaces it); false when there is none or
// it cannot be read.
bool ReadInstalledPackage(const std::string& AFolder, const std::string& AProgram, TPackageStamp& AStamp);
// Replaces that record (atomically); raises EInOutError when it cannot.
void WriteInstalledPackage(const std::string& AFolder, const std::string& AProgram, const TPackageStamp& AStamp);
// Removes that record; no failure when there is none.
void ForgetInstalledPackage(const std::string& AFolder, const std::string& AProgram);

// The bytes that can still be written in AFolder by this user; raises
// EInOutError when the system cannot tell.
uint64_t FreeSpace(const std::string& AFolder);

}  // namespace kelto
