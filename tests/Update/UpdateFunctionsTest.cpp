// The updater's pure pieces: version comparison, HTTP dates, package names,
// answers and archive entry names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <unistd.h>

#include "ExpectThrow.h"
#include "Platform/AtomicFile.h"
#include "Core/AppMutex.h"
#include "Platform/Exceptions.h"
#include "Update/UpdateCore.h"
#include "Update/UpdateManifest.h"
#include "Update/UpdatePaths.h"
#include "Update/UpdateTypes.h"
#include "Update/UpdateUtils.h"
#include "TempFolder.h"

namespace kelto {
namespace {

struct VersionCase {
  const char* second;
  int sign;  // of CompareVersion("1.4.1", second)
};

TEST(CompareVersion, ComparesNumbersByValueAndOtherPartsAsText) {
  const VersionCase cases[] = {
      {"1.4.1", 0},  {"1.4", 0},    {"", 0},       {"1.4.10", -1}, {"1.4.1a", -1}, {"1.4.0", 1},
      {"1.4.2", -1}, {"01.4.1", 0}, {"v1.4.2", -1}, {"1..2", 1},   {"1.4.+1", 0},  {"1.4.-1", 1},
      {"1.4.1.9", 0}, {"2", -1},    {"1.5", -1},    {"1.4.1 ", -1}, {"1.4.\xC3\xA9", -1}};
  for (const auto& c : cases) {
    const int32_t r = CompareVersion("1.4.1", c.second);
    // (r > 0) - (r < 0) reduces any result to -1, 0 or 1, since the test checks only the sign.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.second;
  }
  // Text parts compare by unit value, so "a" vs "B" follows the code values.
  EXPECT_GT(CompareVersion("a", "B"), 0);
  EXPECT_LT(CompareVersion("1.4.1", "1.4.x"), 0);
}

TEST(CompareVersion, DifferencesBeyondThe32BitRangeFail) {
  // 1 - 3000000000 fits in 64 bits but not in int32_t, so it gives ERangeError. INT64_MAX minus
  // -INT64_MAX overflows 64 bits, so it gives EIntOverflow.
  kelto::testing::ExpectThrow<ERangeError>([] { CompareVersion("1.4.1", "1.4.3000000000"); });
  kelto::testing::ExpectThrow<EIntOverflow>(
      [] { CompareVersion("9223372036854775807", "-9223372036854775807"); });
  // A part beyond 64 bits is no number: it compares as text.
  EXPECT_LT(CompareVersion("1", "99999999999999999999"), 0);
  try {
    // Repeats the first case to check the message text as well as the exception type.
    CompareVersion("1.4.1", "1.4.3000000000");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Range check error");
  }
}

// Sets TZ and calls tzset. On destruction it restores the earlier TZ, or unsets it, so later tests
// see the original zone.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    FHad = old != nullptr;
    if (FHad) FOld = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (FHad) setenv("TZ", FOld.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool FHad = false;
  std::string FOld;
};

std::time_t Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A value of -1 lets mktime decide whether summer time applies, which the July case needs.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

TEST(HttpDates, AreWrittenInUtcWithEnglishNamesWhateverTheZone) {
  {
    TimeZone berlin("Europe/Berlin");
    // Berlin is UTC+1 in winter and UTC+2 in summer, so 15:03:09 and 02:00 local time become
    // 14:03:09 and 00:00 GMT.
    EXPECT_EQ(ToGMTTime(Local(2024, 3, 5, 15, 3, 9)), "Tue, 05 Mar 2024 14:03:09 GMT");
    EXPECT_EQ(ToGMTTime(Local(2024, 7, 1, 2, 0, 0)), "Mon, 01 Jul 2024 00:00:00 GMT");  // summer time
  }
  TimeZone utc("UTC");
  EXPECT_EQ(ToGMTTime(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ToGMTTime(1709647389), "Tue, 05 Mar 2024 14:03:09 GMT");
  EXPECT_EQ(ToGMTTime(ZeroDateTime()), "Sat, 30 Dec 1899 00:00:00 GMT");
}

TEST(HttpDates, AreReadInEveryHttpFormAndUnreadableTextGivesTheZeroDate) {
  TimeZone berlin("Europe/Berlin");
  EXPECT_EQ(FromGMTTime("Tue, 05 Mar 2024 14:03:09 GMT"), 1709647389);
  // Together with the line before and after, this covers the three date forms HTTP allows: RFC
  // 1123, RFC 850 with a two-digit year, and asctime.
  EXPECT_EQ(FromGMTTime("Tuesday, 05-Mar-24 14:03:09 GMT"), 1709647389);
  EXPECT_EQ(FromGMTTime("Tue Mar  5 14:03:09 2024"), 1709647389);
  EXPECT_EQ(FromGMTTime(ToGMTTime(1234567890)), 1234567890);
  // 1899-12-30 00:00 Berlin time, an hour before midnight UTC.
  EXPECT_EQ(FromGMTTime(""), ZeroDateTime());
  EXPECT_EQ(FromGMTTime("soon"), ZeroDateTime());
  EXPECT_EQ(ZeroDateTime(), -2209161600 - 3600);
}

TEST(PackageFileName, IsTheTextAfterTheLastSlash) {
  EXPECT_EQ(PackageFileName("http://h/a/kelto.zip"), "kelto.zip");
  // A slash inside the query also counts as the last slash.
  EXPECT_EQ(PackageFileName("http://h/a/kelto.zip?x=1/2"), "2");
  EXPECT_EQ(PackageFileName("http://h/get?file=kelto.zip"), "get?file=kelto.zip");
  EXPECT_EQ(PackageFileName("http://h/a/"), "");
  EXPECT_EQ(PackageFileName("kelto"), "kelto");
}

TEST(CheckResponse, GivesTheReasonPhraseOrTheCode) {
  EXPECT_NO_THROW(CheckResponse(200, "OK"));
  // An empty reason gives the code followed by "No Reason Phrase". 304 counts as a failure here,
  // like the other non-200 codes.
  const std::pair<long, const char*> cases[] = {{404, "Not Found"}, {500, "Broken"}, {418, ""}, {304, ""}};
  for (const auto& [status, reason] : cases) {
    try {
      CheckResponse(status, reason);
      ADD_FAILURE() << status;
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), *reason ? std::string(reason) : std::to_string(status) + " No Reason Phrase");
    }
  }
}

// The updater's files fail with its own wording, whatever writes them.
TEST(PackageFiles, FailuresKeepTheUpdatersWording) {
  testing::TTempFolder dir;
  const std::string missing = dir.Path() + "no/kelto";
  try {
    TAtomicFile file(missing, std::nullopt, PackageFileFailure);
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Cannot create a file in \"" + dir.Path() + "no\": No such file or directory");
  }
  const std::string folder = dir.Path() + "kelto";
  std::filesystem::create_directories(folder + "/inside");
  try {
    // The target is a folder that is not empty, so Commit cannot replace it.
    TAtomicFile file(folder, 0755, PackageFileFailure);
    file.Commit();
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "Cannot replace \"" + folder + "\": Is a directory");
  }
  // The only entry left is the folder "kelto", so the failed files left no temporaries and "no"
  // was never created.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
}

TEST(PackageKind, ZipByNameInAnyCase) {
  // The check is a case-insensitive ".zip" suffix, so ".zip" alone counts.
  for (const char* name : {"kelto.zip", "KELTO.ZIP", "a.Zip", ".zip"}) EXPECT_TRUE(FileIsZip(name)) << name;
  for (const char* name : {"kelto", "kelto.zip.exe", "zip", "kelto.zi", ""}) EXPECT_FALSE(FileIsZip(name)) << name;
}

TEST(EntryNames, OnlyNamesThatStayInsideTheirFolderAreSafe) {
  for (const char* name : {"kelto", "sub/extra.txt", "sub/", "a/b/c", "..x", "x..", "a.b"})
    EXPECT_TRUE(SafeEntryName(name)) << name;
  // Refused: an empty name, an absolute path, any "." or ".." component, an empty component, and a
  // backslash.
  for (const char* name : {"", "/abs", "../evil", "a/../../b", "a/..", "..", "./kelto", "a/./b", "a//b", "a\\b",
                           "..\\evil", "/"})
    EXPECT_FALSE(SafeEntryName(name)) << name;
  // A NUL in the middle needs the explicit length 3; from a C string the name would end at "a".
  EXPECT_FALSE(SafeEntryName(std::string("a\0b", 3)));
}

TEST(AppRunAsUpdater, OnlyTheExactFirstArgument) {
  const char* update[] = {"kelto", "update"};
  const char* other[] = {"kelto", "Update"};
  const char* updated[] = {"kelto", "updated"};
  const char* none[] = {"kelto"};
  // Only argc 2 with exactly "update" as the first argument counts; letter case and a longer word
  // both fail.
  EXPECT_TRUE(AppRunAsUpdater(2, const_cast<char**>(update)));
  EXPECT_FALSE(AppRunAsUpdater(2, const_cast<char**>(other)));
  EXPECT_FALSE(AppRunAsUpdater(2, const_cast<char**>(updated)));
  EXPECT_FALSE(AppRunAsUpdater(1, const_cast<char**>(none)));
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// Sets or, for a null value, unsets one variable, and restores the earlier state on destruction.
class Environment {
 public:
  Environment(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old, FHad = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~Environment() {
    if (FHad) setenv(FName.c_str(), FOld.c_str(), 1);
    else unsetenv(FName.c_str());
  }

 private:
  std::string FName, FOld;
  bool FHad = false;
};

TEST(TFolder, TempFolderFromTMPDIRElseTmp) {
  // Clearing TMP and TEMP leaves TMPDIR as the only variable in play.
  Environment tmp("TMP", nullptr), temp("TEMP", nullptr);
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "/tmp"}, {"", "/tmp"}, {"/var/x", "/var/x"}, {"/var/x/", "/var/x"}, {"/no such dir", "/no such dir"}};
  for (const auto& [value, expected] : cases) {
    Environment tmpdir("TMPDIR", value);
    EXPECT_EQ(TFolder::GetTempPath(), expected) << (value ? value : "(unset)");
  }
}

// The downloads and the single-instance guard live in one temporary folder,
// whichever variable names it.
TEST(TFolder, TempFolderIsTheGuardsFolder) {
  const struct {
    const char* tmpdir;
    const char* tmp;
    const char* temp;
  } cases[] = {{nullptr, nullptr, nullptr}, {"/a/", "/b", "/c"}, {nullptr, "/b/", "/c"}, {"", nullptr, "/c"}};
  for (const auto& c : cases) {
    Environment tmpdir("TMPDIR", c.tmpdir), tmp("TMP", c.tmp), temp("TEMP", c.temp);
    SCOPED_TRACE(TFolder::GetTempPath());
    // Whichever variables are set, GetTempDir must be GetTempPath followed by "/tmp".
    EXPECT_EQ(TFolder::GetTempPath() + "/tmp", GetTempDir());
  }
}

TEST(TFolder, PathsOfTheNodesEnvironment) {
  EXPECT_EQ(TFolder::Combine("/a", "b"), "/a/b");
  EXPECT_EQ(TFolder::Combine("/a/", "b"), "/a/b");
  EXPECT_EQ(TFolder::Combine("", "b"), "b");
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  // readlink does not add a terminating NUL, so the string is built from the n bytes it returned.
  EXPECT_EQ(TFolder::GetAppPath(), std::string(self, static_cast<size_t>(n)));
}

}  // namespace
}  // namespace kelto
