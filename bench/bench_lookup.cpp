// Account look-ups in "address.db" at 16 accounts and at a million, the
// node's own account last in each (the worst place for a scan):
//   - look-up: TAccount::GetAddressId through the index in memory;
//   - validation: TTxn::GetValidation (the node's key derived, its account
//     looked up, the signature made), as a peer's validation request runs it;
//   - transfer: CreateTx of a signed send (two look-ups, the cache, the
//     signature), as the HTTP transfer builds it;
//   - the baseline for the look-up: the same accounts in a plain
//     std::unordered_map from address to id, built from the file, and the
//     heap it takes an account against the index's bytes an account;
//   - the scan the index replaced (the file read in chunks of 1024 records
//     from the start), for reference.
// Each measurement runs at both sizes in alternating rounds (the index is
// built before a round's clock starts); the medians and the ratio of the rate
// at a million to the rate at 16 are printed at the end, with the index's
// bytes per account.
//   bench_lookup [rounds]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchKit.h"
#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainAddressIndex.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"
#include "Crypto/Crypto.h"
#include "Platform/ProgramDir.h"

namespace kelto {
namespace {

using TClock = std::chrono::steady_clock;

const std::string kNodePrKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
const std::string kSenderPrKey = "c4a1f0e2d3b4a59687786950413223140516273849a5b6c7d8e9fa0b1c2d3e4f";

TAddressBlock AddressOfKey(const std::string& APrKey) {
  TBytes pub;
  if (!RestorePublicKeyBytes(HexToBytes(APrKey), pub)) std::abort();
  return TPubKeyToAddress::Address(TPublicKeyBlock::FromBytes(pub));
}

// A program folder whose address.db holds ACount accounts, the sender's
// first and the node's last.
std::string MakeFolder(uint64_t ACount) {
  std::string folder = (std::filesystem::temp_directory_path() / "kelto-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) std::abort();
  folder += "/";
  SetProgramPath((folder + "kelto").c_str());
  InitChainData();
  constexpr uint64_t kBatch = 16384;
  for (uint64_t first = 0; first < ACount; first += kBatch) {
    TBytes batch;
    for (uint64_t i = first; i < std::min(ACount, first + kBatch); ++i) {
      TMemBlock<TAccount> a;
      a.Data.TxId = i;
      if (i == 0) {
        a.Data.Address = AddressOfKey(kSenderPrKey);
      } else if (i == ACount - 1) {
        a.Data.Address = AddressOfKey(kNodePrKey);
      } else {
        for (size_t k = 0; k < 8; ++k) a.Data.Address.Data[k] = static_cast<uint8_t>(i >> (8 * k));
        a.Data.Address.Data[19] = 0xEE;
      }
      const TBytes image = a.ToBytes();
      batch.insert(batch.end(), image.begin(), image.end());
    }
    TMemBlock<TAccount>::ByteArrayToFile(TAccount::Filename, batch);
  }
  return folder;
}

void UseFolder(const std::string& AFolder) {
  SetProgramPath((AFolder + "kelto").c_str());
  InitChainData();
  AccountIndexBuild(TAccount::Filename);
}

// Reads address.db from its start in chunks of AChunk records, handing each
// record's address and id to AVisit until it returns false.
template <typename TVisit>
void ForEachAccount(uint64_t AChunk, TVisit AVisit) {
  constexpr size_t kSize = sizeof(TAccount);
  const uint64_t count = TAccount::NextId();
  for (uint64_t first = 0; first < count; first += AChunk) {
    const auto amount = static_cast<int32_t>(std::min(AChunk, count - first));
    const TBytes chunk = TMemBlock<TAccount>::ByteArrayFromFile(TAccount::Filename, static_cast<int32_t>(first), amount);
    for (size_t k = 0; k * kSize < chunk.size(); ++k)
      if (!AVisit(chunk.data() + k * kSize + offsetof(TAccount, Address), first + k)) return;
  }
}

// The look-up before the index: a scan from the start, 1024 records a read.
uint64_t ScanForAddress(const TAddressBlock& AAddress) {
  uint64_t found = std::numeric_limits<uint64_t>::max();
  ForEachAccount(1024, [&](const uint8_t* AAddressBytes, uint64_t AId) {
    if (std::memcmp(AAddressBytes, AAddress.Data.data(), AAddress.Data.size()) != 0) return true;
    found = AId;
    return false;
  });
  return found;
}

using TAccountMap = std::unordered_map<std::array<uint8_t, 20>, uint64_t, bench::TAddressHash>;

// The accounts of AFolder's address.db in a plain hash map, the lowest id of
// each address; the heap it took goes to AHeap.
TAccountMap MapOf(const std::string& AFolder, size_t& AHeap) {
  UseFolder(AFolder);
  const size_t heap0 = bench::HeapInUse();
  TAccountMap map;
  ForEachAccount(16384, [&](const uint8_t* AAddressBytes, uint64_t AId) {
    std::array<uint8_t, 20> address;
    std::memcpy(address.data(), AAddressBytes, address.size());
    map.emplace(address, AId);
    return true;
  });
  AHeap = bench::HeapInUse() - heap0;
  return map;
}

// Calls per second of AWork, run for about ASeconds.
double Rate(const std::function<void()>& AWork, double ASeconds) {
  uint64_t calls = 0;
  const auto start = TClock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) AWork();
    calls += 16;
    elapsed = std::chrono::duration<double>(TClock::now() - start).count();
  } while (elapsed < ASeconds);
  return static_cast<double>(calls) / elapsed;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  InitCrypto();
  const std::string small = MakeFolder(16);
  const std::string large = MakeFolder(1000000);
  const TAddressBlock node = AddressOfKey(kNodePrKey);
  const TAddressBlock sender = AddressOfKey(kSenderPrKey);
  const THashBlock nodeKey = THashBlock::FromHex(kNodePrKey);
  const THashBlock senderKey = THashBlock::FromHex(kSenderPrKey);
  const auto tx = CreateTx(sender, node, 5, std::numeric_limits<uint64_t>::max(), txSend, 0, senderKey, true);
  size_t smallMapHeap = 0, largeMapHeap = 0;
  const TAccountMap smallMap = MapOf(small, smallMapHeap);
  const TAccountMap largeMap = MapOf(large, largeMapHeap);
  const TAccountMap* map = &smallMap;

  struct TCase {
    const char* Name;
    std::function<void()> Work;
    double Seconds;
  };
  const std::vector<TCase> cases = {
      {"look-up", [&] { if (TAccount::GetAddressId(node) == 0) std::abort(); }, 0.3},
      {"hash map look-up", [&] { if (map->find(node.Data)->second == 0) std::abort(); }, 0.3},
      {"validation", [&] { if (tx.Data.GetValidation(nodeKey).Data.SignerId == 0) std::abort(); }, 0.5},
      {"transfer", [&] { CreateTx(sender, node, 5, std::numeric_limits<uint64_t>::max(), txSend, 0, senderKey, true); }, 0.5},
      {"scan (before)", [&] { if (ScanForAddress(node) == 0) std::abort(); }, 0.5},
  };
  std::map<std::string, std::vector<double>> at16, atMillion;
  size_t accounts = 0, bytes = 0;
  bench::AlternateRounds(rounds, [&](bool isLarge) {
    UseFolder(isLarge ? large : small);
    map = isLarge ? &largeMap : &smallMap;
    if (isLarge) AccountIndexSize(accounts, bytes);
    for (const TCase& c : cases) (isLarge ? atMillion : at16)[c.Name].push_back(Rate(c.Work, c.Seconds));
  });
  std::filesystem::remove_all(small);
  std::filesystem::remove_all(large);
  std::printf("load average at the end %s\n", bench::LoadAverage().c_str());
  std::printf("index of %zu accounts: %zu bytes, %.1f bytes an account; the hash map's heap: %.1f bytes an account\n",
              accounts, bytes, static_cast<double>(bytes) / static_cast<double>(accounts),
              static_cast<double>(largeMapHeap) / static_cast<double>(largeMap.size()));
  for (const TCase& c : cases) {
    const double a = bench::Median(at16[c.Name]), b = bench::Median(atMillion[c.Name]);
    std::printf("%-16s at 16: %10.0f /s   at 1000000: %10.0f /s   ratio %.3f\n", c.Name, a, b, b / a);
  }
  const double index = bench::Median(atMillion["look-up"]), plain = bench::Median(atMillion["hash map look-up"]);
  std::printf("look-up at 1000000 against the hash map's: %.2f of its rate\n", index / plain);
  return 0;
}
