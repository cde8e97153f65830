// Constants shared by the console, the HTTP API and the updater.
#pragma once

namespace kelto {

// The node's version text: the banner, "/version" and the update check.
inline constexpr const char* kAppVersion = "1.4.1";

// Where the updater looks for its manifest.
inline constexpr const char* kDefaultUpdatesRef =
    "https://raw.githubusercontent.com/vaskor-network/kelto-releases/main/kelto-updates.json";

class ConstStr {};

}  // namespace kelto
