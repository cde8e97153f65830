// The node's own keys and the key files.
#include "Core/AppCore.h"
#include "Platform/Exceptions.h"

namespace kelto {

bool TAppCore::InitKeys() { return false; }

void TAppCore::GenNewKeys(std::string&, std::string&, std::string&, std::string&) {
  throw Exception("not available");
}

std::string TAppCore::DoRecoverKeys(const std::string&, std::string&, std::string&, std::string&) {
  throw Exception("not available");
}

bool TAppCore::TrySaveKeysToFile(const std::string&) { return false; }

}  // namespace kelto
