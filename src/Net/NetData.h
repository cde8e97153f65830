// The values through which the settings configure the peer network and the
// HTTP API: the pool of configured nodes, the listening address and the HTTP
// port. Written on the main thread during start-up, only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelto {

// Entries "host:port" exactly as configured, sorted and unique regardless of
// letter case.
class TNodesConnectManager {
 public:
  void AddNodeToPool(const std::string& ANodeAddress);
  // As AddNodeToPool for each entry in order, in O(n log n) for the whole
  // list instead of a sorted insert per entry.
  void AddNodesToPool(const std::vector<std::string>& ANodeAddresses);
  std::vector<std::string> GetNodesArray() const;
  std::string GetNodeToConnect() const;
  // Raises EListError on an empty pool.
  std::string GetAnotherNodeToConnect(const std::string& ACurNode) const;
  bool IsPoolEmpty() const;

 private:
  std::vector<std::string> FNodesPool;
};

// Created by InitNetData at start-up and never freed.
extern TNodesConnectManager* Nodes;
extern std::string ListenTo;
extern uint16_t HTTPPort;

void InitNetData();

}  // namespace kelto
