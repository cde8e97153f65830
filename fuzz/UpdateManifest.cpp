// The update manifest reader over any body, and what the updater does next
// with the version and the package address it read. Beside the sanitizers it
// checks that a refusal is one of the project's exceptions (the updater
// reports those and ends its check).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/Exceptions.h"
#include "Update/UpdateManifest.h"
#include "Update/UpdatePaths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string body(reinterpret_cast<const char*>(AData), ASize);
  try {
    const kelto::TManifestEntry entry = kelto::ReadManifest(body);
    // The version is compared with the node's own as the updater does; this
    // may raise for numbers too far apart, as the updater expects.
    kelto::CompareVersion("1.4.1", entry.Version);
    kelto::PackageFileName(entry.Path);
  } catch (const kelto::Exception&) {
  }
  return 0;
}
