// The index of "address.db" in memory: every record's address by its id, and
// a table that finds the lowest id of an address in constant time, about 30
// bytes an account. It is built from the file at the node's start (or at the
// first look-up) and follows every append made to the file it read through
// the record-file operations: it sets that file's append hook
// (blockdata::SetAppendHook), which they call under the file's lock.
//
// A change made behind the node's back (another process appending to or
// rewriting the file) need not be seen when it is made: the index notes the
// file's identity, size and times with every update, and a look-up that finds
// them changed reads the file again, whole; only a rewrite of the same size
// within the file system's time resolution stays unseen.
//
// Lock order: the file's lock (blockdata::LockOfFile), which the look-up and
// the build take and the append holds when it calls in, comes before the
// index's own lock, which comes before nothing. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"

namespace kelto {

// The lowest id of a record of APath holding AAddress, or all ones; an id
// above 2147483647 raises ERangeError, as does a file of more records that
// lacks the address. A missing file holds nothing; one that is not whole
// records raises EAssertionFailed.
uint64_t AccountIndexFind(const std::string& APath, const TAddressBlock& AAddress);
// Reads APath into the index unless the index already shows it as it is.
void AccountIndexBuild(const std::string& APath);
// Accounts indexed and the index's bytes, for its benchmark.
void AccountIndexSize(size_t& AAccounts, size_t& ABytes);

}  // namespace kelto
