// The process-wide set-up of a node, before anything else of it: the chain
// files and their locks, the balance cache, the key routines' curve context
// and the node pool, and SIGXFSZ ignored. Everything it makes lives until the
// process ends. It makes chain files beside the program, so the program entry
// runs it only for a node: the updater mode, which works on the program's
// folder alone, ends before it.
#pragma once

namespace kelto {

void InitModules();

}  // namespace kelto
