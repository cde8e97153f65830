#include "Console/ModuleInit.h"

#include "Net/NetData.h"

namespace kelto {

void InitModules() {
  InitNetData();
}

}  // namespace kelto
