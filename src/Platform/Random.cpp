#include "Platform/Random.h"

#include <chrono>
#include <random>

#include "Platform/Sync.h"

namespace kelto {

namespace {

uint64_t ClockSeed() {
  return static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
}

struct Generator {
  // A leaf: held only around one draw or seeding, taking no other lock.
  Mutex lock;
  std::mt19937_64 engine GUARDED_BY(lock){ClockSeed()};
};

Generator& TheGenerator() {
  static auto* g = new Generator;  // never destroyed: workers may draw during exit
  return *g;
}

}  // namespace

void Randomize() {
  auto& g = TheGenerator();
  MutexLock guard(g.lock);
  g.engine.seed(ClockSeed());
}

uint32_t RandomBelow(uint32_t bound) {
  if (bound == 0) return 0;
  auto& g = TheGenerator();
  MutexLock guard(g.lock);
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(g.engine);
}

}  // namespace kelto
