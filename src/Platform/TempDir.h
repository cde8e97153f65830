// The system's temporary folder, the one rule for every part of the node that
// keeps files there (the single-instance guard, the updater's downloads).
// Reads the environment on every call; any thread may call it.
#pragma once

#include <string>

namespace kelto {

// The first of TMPDIR, TMP and TEMP that is set and not empty, else "/tmp";
// without a trailing "/" (the root stays "/").
std::string SystemTempDir();

}  // namespace kelto
