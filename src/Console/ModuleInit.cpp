#include "Console/ModuleInit.h"

#include "Blockchain/BlockchainData.h"
#include "Crypto/Crypto.h"
#include "Net/NetData.h"

namespace kelto {

void InitModules() {
  InitChainData();
  InitCrypto();
  InitNetData();
}

}  // namespace kelto
