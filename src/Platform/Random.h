// The process-wide pseudo-random generator: seeded from the clock at start,
// re-seeded from the clock on request. Not cryptographic; safe to use from
// several threads at once.
#pragma once

#include <cstdint>

namespace kelto {

// Re-seeds the generator from the clock.
void Randomize();
// A uniform integer in [0, bound); 0 when bound is 0.
uint32_t RandomBelow(uint32_t bound);

}  // namespace kelto
