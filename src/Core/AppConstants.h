// Constants shared by the console, the HTTP API and the updater.
#pragma once

namespace kelto {

// The node's version text: the banner, "/version" and the update check.
inline constexpr const char* kAppVersion = "1.4.1";

class ConstStr {};

}  // namespace kelto
