// What the updater reads and compares: version texts, HTTP dates and the
// dates it prints, the status of an HTTP answer, and the update manifest's
// entry for this node's package. Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kelto {

// Compares two version texts part by part ("." separated, only as many parts
// as the shorter has): parts that are both decimal integers by value (raises
// EIntOverflow or ERangeError when the difference does not fit 64 or 32 bits),
// others as texts by code unit. <0 when AFirst is older, 0 equal, >0 newer.
int32_t CompareVersion(const std::string& AFirst, const std::string& ASecond);

// Returns for status 200; otherwise raises Exception with the reason phrase,
// or "<status> No Reason Phrase" when there is none.
void CheckResponse(long AStatus, const std::string& AReason);

// The HTTP date of a moment, e.g. "Tue, 05 Mar 2024 14:03:09 GMT", with
// English names whatever the locale.
std::string ToGMTTime(std::time_t ATime);
// The moment of an HTTP date (every HTTP date form); an empty or unreadable
// text gives the zero date-time, 1899-12-30 00:00 local time.
std::time_t FromGMTTime(const std::string& AText);
// The zero date-time: 1899-12-30 00:00 local time.
std::time_t ZeroDateTime();
// A moment as local time, "YYYY-MM-DD hh:mm:ss".
std::string LocalDateTimeText(std::time_t ATime);

// What the update manifest offers for this node's package.
struct TManifestEntry {
  std::string Path;         // the package's address
  std::string Version;
  int64_t Date = 0;         // "timestamp"
};
// Reads the manifest's bytes (each byte one character). Raises
// EJSONParseException for text that is no JSON or a description that is no
// string, ERequireException for a missing package entry, path, version or
// integer timestamp.
TManifestEntry ReadManifest(const std::string& ABody);

}  // namespace kelto
