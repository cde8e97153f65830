/*
 * Tests that SystemTempDir takes the first of the three variables given to SetAll, in that order,
 * that is set and not empty, and otherwise falls back to /tmp. Trailing slashes are cut, though a
 * path of only slashes keeps one, and a relative path is returned as written.
 */
#include "Platform/TempDir.h"

#include <gtest/gtest.h>

#include <string>

#include "TempVariables.h"

namespace kelto {
namespace {

using testing::TTempVariables;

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
    TTempVariables env;
    env.SetAll(c.tmpdir, c.tmp, c.temp);
    EXPECT_EQ(SystemTempDir(), c.expected);
  }
}

}  // namespace
}  // namespace kelto
