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
