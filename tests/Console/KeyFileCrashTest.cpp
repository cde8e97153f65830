// Key files under a node killed while it writes them: every key file in the
// folder is whole, and each restart loads the same node key.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"
#include "Web/HttpTestClient.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

std::string LoadedAddress(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("Keys from the file \"(0x[0-9a-f]{40})\\.txt\" successfully read")))
    return std::string();
  return m[1];
}

TEST(KeyFilesUnderKill, AreWholeOrAbsentAndTheNodeKeepsItsKey) {
  // Each node runs in a network of its own, where this port is always free.
  TPrivateNetwork network;
  NEED_PRIVATE_NETWORK(network.Available());
  const uint16_t port = 8917;
  const TNodeFolder folder(QuietSettings(true, port));
  const std::string dir = folder.Home + "/";
  const std::regex wholeKeyFile(
      "seed phrase:(?:[a-z]{3,8} ){11}[a-z]{3,8}\npublic key:04[0-9a-f]{128}\n"
      "private key:[0-9a-f]{64}\naddress:0x[0-9a-f]{40}");

  std::string nodeAddress;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    NodeProcess node(folder.Program, {}, dir, "", &network);
    ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output() << node.Errors();
    const std::string address = LoadedAddress(node.Output());
    if (round == 0) nodeAddress = address;
    ASSERT_EQ(address, nodeAddress) << node.Output();

    // Clients ask for new keys until the node is gone; it is killed once a
    // few keys are out, with more of them being written.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&] {
        if (!network.Join()) return;
        while (Exchange(port, "GET", "/keys/new").Status == 200) ++answered;
      });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < 1 + round % 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    node.Signal(SIGKILL);
    EXPECT_EQ(node.Wait(), 128 + SIGKILL);
    for (auto& c : clients) c.join();
    ASSERT_GE(answered, 1 + round % 3);

    // Leftover temporary files are hidden; every key file is whole; the
    // record still names the node's key file.
    for (const auto& e : fs::directory_iterator(dir + "keys")) {
      const std::string name = e.path().filename().string();
      if (name == "node-key") {
        EXPECT_EQ(ReadWholeFile(e.path().string()), nodeAddress + ".txt\n");
        continue;
      }
      if (name[0] == '.') {
        EXPECT_EQ(name.find(".txt"), name.size() - 11) << name;  // ".<name>.txt.XXXXXX"
        continue;
      }
      EXPECT_TRUE(std::regex_match(ReadWholeFile(e.path().string()), wholeKeyFile)) << name;
    }
  }

  NodeProcess node(folder.Program, {}, dir, "", &network);
  ASSERT_TRUE(node.WaitForLine(kNodeRunning)) << node.Output() << node.Errors();
  EXPECT_EQ(LoadedAddress(node.Output()), nodeAddress);
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace kelto::testing
