// The chain data's start-up. InitChainData, at the module start-up, makes the
// files and the shared structures; StartChainData, the chain data's part of
// the node's start, reads them: each chain file cut back to its last whole
// record (a power cut or a kill during an append can leave part of one, which
// would stop that chain's synchronisation for good), the index of
// "address.db" built, and "txn.db" replayed into the balance cache, so that
// balances and latest ids are true from the first request on.
//
// The core runs StartChainData on the main thread before it starts any server or the node
// client: nothing else reads or writes the chain data meanwhile. The updater
// mode never gets so far. Each chain file it mends stays locked (flock) by
// this process until it ends, and a file locked by another process (a second
// node in the same folder, which is about to fail on the peer port) is left
// as it is: a node never cuts a file another node is appending to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelto {

struct TChainStartOutput {
  // A line for the operator's console.
  std::function<void(const std::string&)> Console;
  // A line for the node's log.
  std::function<void(const std::string&)> Log;
};

// Makes CSMap, creates every missing chain file empty in ProgramDir()
// ("address.db", "validation.db", "reward.db", "txn.db"), sets the record
// types' path variables and makes DataCache. A file that cannot be created
// raises EFCreateError. Runs on the main thread before any other thread
// exists, also in the updater mode; the files are read only later, by
// StartChainData.
void InitChainData();

// Does nothing when InitChainData has not run. Raises EInOutError when a torn
// file cannot be cut, and what the replay raises (EStreamError for a read
// that fails).
void StartChainData(const TChainStartOutput& AOutput);

// Cuts APath back to a whole number of ARecordSize-byte records and returns
// the bytes dropped; 0 as well for a missing file and for one another process
// holds. The file stays locked by this process until it ends.
uint64_t MendChainFile(const std::string& APath, size_t ARecordSize);

}  // namespace kelto
