/*
 * Builds the assertion messages with the source path cut to its base name: "src/Net/NetStrand.h"
 * gives "NetStrand.h", and a path without a slash is kept whole.
 */
#include "Platform/Exceptions.h"

#include <cstring>

namespace kelto {

const char* SourceBaseName(const char* path) noexcept {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

EAssertionFailed::EAssertionFailed(const char* file, int line)
    : Exception("Assertion failure (" + std::string(SourceBaseName(file)) + ", line " +
                std::to_string(line) + ")") {}

EAssertionFailed::EAssertionFailed(const std::string& text, const char* file, int line)
    : Exception(text + " (" + std::string(SourceBaseName(file)) + ", line " + std::to_string(line) + ")") {}

}  // namespace kelto
