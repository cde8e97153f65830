/*
 * The next reward id is whatever RecordsCount reports for reward.db.
 */
#include "Blockchain/BlockchainReward.h"

namespace kelto {

uint64_t TReward::NextId() { return TMemBlock<TReward>::RecordsCount(FileName); }

}  // namespace kelto
