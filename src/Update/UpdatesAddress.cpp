// The build's manifest address and CA bundle: CMake's KELTO_UPDATES_REF and
// KELTO_UPDATES_CAINFO. They are compiled in, not read at run time, so they
// survive the empty environment of the update hand-over.
#include "Update/UpdateCore.h"

#ifndef KELTO_UPDATES_REF
#error "KELTO_UPDATES_REF must be defined by the build"
#endif
#ifndef KELTO_UPDATES_CAINFO
#define KELTO_UPDATES_CAINFO ""
#endif

namespace kelto {

const char* CompiledUpdatesRef() { return KELTO_UPDATES_REF; }
const char* CompiledUpdatesCAInfo() { return KELTO_UPDATES_CAINFO; }

}  // namespace kelto
