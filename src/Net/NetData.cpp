#include "Net/NetData.h"

#include <algorithm>

#include "Platform/Exceptions.h"
#include "Platform/Random.h"
#include "Platform/Text.h"

namespace kelto {

TNodesConnectManager* Nodes = nullptr;
std::string ListenTo;
uint16_t HTTPPort = 0;

void InitNetData() {
  if (!Nodes) Nodes = new TNodesConnectManager;
}

void TNodesConnectManager::AddNodeToPool(const std::string& ANodeAddress) {
  InsertSortedText(FNodesPool, ANodeAddress);
}

void TNodesConnectManager::AddNodesToPool(const std::vector<std::string>& ANodeAddresses) {
  std::vector<std::string> merged;
  merged.reserve(FNodesPool.size() + ANodeAddresses.size());
  merged.insert(merged.end(), FNodesPool.begin(), FNodesPool.end());
  merged.insert(merged.end(), ANodeAddresses.begin(), ANodeAddresses.end());
  // Stable, with the present entries first and the new ones in their order:
  // of the entries equal regardless of case the one that one-by-one adding
  // would keep comes first, and unique keeps the first.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
  merged.erase(std::unique(merged.begin(), merged.end(),
                           [](const std::string& a, const std::string& b) { return CompareText(a, b) == 0; }),
               merged.end());
  FNodesPool = std::move(merged);
}

std::vector<std::string> TNodesConnectManager::GetNodesArray() const { return FNodesPool; }

std::string TNodesConnectManager::GetNodeToConnect() const {
  if (FNodesPool.empty()) return std::string();
  Randomize();
  return FNodesPool[RandomBelow(static_cast<uint32_t>(FNodesPool.size()))];
}

std::string TNodesConnectManager::GetAnotherNodeToConnect(const std::string& ACurNode) const {
  if (FNodesPool.size() < 2) {
    if (FNodesPool.empty()) throw EListError("List index out of bounds (0)");
    return FNodesPool.front();
  }
  Randomize();
  // Entries are unique regardless of case, so at most one equals ACurNode and
  // the draw ends.
  for (;;) {
    const std::string& node = FNodesPool[RandomBelow(static_cast<uint32_t>(FNodesPool.size()))];
    if (node != ACurNode) return node;
  }
}

bool TNodesConnectManager::IsPoolEmpty() const { return FNodesPool.empty(); }

}  // namespace kelto
