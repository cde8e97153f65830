#include "Console/ModuleInit.h"

#include <signal.h>

#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Crypto/Crypto.h"
#include "Net/NetData.h"

namespace kelto {

void InitModules() {
  // A write past the file-size limit then fails with EFBIG, and the append
  // that made it cuts the file back like after any failed write; the default
  // action would end the node between the write and the cut, leaving a torn
  // record.
  signal(SIGXFSZ, SIG_IGN);
  InitChainData();
  InitCrypto();
  InitNetData();
}

}  // namespace kelto
