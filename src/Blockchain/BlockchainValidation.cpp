/*
 * The next validation id is whatever RecordsCount reports for validation.db.
 */
#include "Blockchain/BlockchainValidation.h"

namespace kelto {

uint64_t TValidation::NextId() { return TMemBlock<TValidation>::RecordsCount(FileName); }

}  // namespace kelto
