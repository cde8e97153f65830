#include "Platform/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kelto {
namespace {

// Sets the three variables for one case and puts them back after it.
class TempVariables {
 public:
  TempVariables(const char* tmpdir, const char* tmp, const char* temp) {
    const char* values[3] = {tmpdir, tmp, temp};
    for (int i = 0; i < 3; ++i) {
      if (const char* old = std::getenv(kNames[i])) FSaved[i] = old;
      Set(kNames[i], values[i]);
    }
  }
  ~TempVariables() {
    for (int i = 0; i < 3; ++i) Set(kNames[i], FSaved[i] ? FSaved[i]->c_str() : nullptr);
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  static constexpr const char* kNames[3] = {"TMPDIR", "TMP", "TEMP"};
  std::optional<std::string> FSaved[3];
};

TEST(SystemTempDir, FirstSetVariableElseTmpWithoutTrailingSlash) {
  const struct {
    const char* tmpdir;
    const char* tmp;
    const char* temp;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, "/tmp"},
      {"/x", "/a", "/b", "/x"},
      {nullptr, "/a", "/b", "/a"},
      {nullptr, nullptr, "/b", "/b"},
      {"", "", "/b", "/b"},  // an empty variable counts as unset
      {"", "", "", "/tmp"},
      {"/x/", nullptr, nullptr, "/x"},
      {"/x//", nullptr, nullptr, "/x"},
      {"/", nullptr, nullptr, "/"},
      {"//", nullptr, nullptr, "/"},
      {"rel/dir", nullptr, nullptr, "rel/dir"},  // taken as written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TempVariables env(c.tmpdir, c.tmp, c.temp);
    EXPECT_EQ(SystemTempDir(), c.expected);
  }
}

}  // namespace
}  // namespace kelto
