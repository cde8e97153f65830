#include "Net/NetData.h"

namespace kelto {

TNodesConnectManager* Nodes = nullptr;
std::string ListenTo;
uint16_t HTTPPort = 0;

void InitNetData() {
  if (!Nodes) Nodes = new TNodesConnectManager;
}

void TNodesConnectManager::AddNodeToPool(const std::string& ANodeAddress) { FNodesPool.push_back(ANodeAddress); }
std::vector<std::string> TNodesConnectManager::GetNodesArray() const { return FNodesPool; }
std::string TNodesConnectManager::GetNodeToConnect() const { return std::string(); }
std::string TNodesConnectManager::GetAnotherNodeToConnect(const std::string&) const { return std::string(); }
bool TNodesConnectManager::IsPoolEmpty() const { return FNodesPool.empty(); }

}  // namespace kelto
