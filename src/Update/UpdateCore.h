// The updater's entry: the "update" command line belongs to the updater mode.
#pragma once

namespace kelto {

// Returns without effect unless the first argument is exactly "update".
void RunAsUpdater(int argc, char** argv);

}  // namespace kelto
