// The process-wide set-up that precedes everything else: the chain files and
// their locks, the balance cache, the key routines' curve context and the
// node pool, and SIGXFSZ ignored. Everything it makes lives until the
// process ends.
#pragma once

namespace kelto {

void InitModules();

}  // namespace kelto
