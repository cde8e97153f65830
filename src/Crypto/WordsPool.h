// The seed-phrase word table and the maker of new seed phrases.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kelto {

// The 2048 words of seed phrases, in index order; "media" stands at 1107 and 1115.
extern const std::array<std::string_view, 2048> Words;

// A new seed phrase: 12 words of Words, each drawn uniformly and independently
// from the secure random source, joined by single blanks. Takes no lock.
std::string GenSeedPhrase();

}  // namespace kelto
