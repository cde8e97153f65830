// The node's identity across the ways an operator moves and handles its
// folder: the real executable keeps signing with its own key after the folder
// is copied with times lost, and after its key files are touched or edited.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"
#include "Web/HttpTestClient.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

const char kRunning[] = "Lite node is running. Press Ctrl-C to stop.";
const uint16_t kPort = 8917;  // always free in the node's own network

std::string LoadedAddress(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("Keys from the file \"(0x[0-9a-f]{40})\\.txt\" successfully read")))
    return std::string();
  return m[1];
}

void SetTime(const std::string& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class NodeIdentity : public ::testing::Test {
 protected:
  void SetUp() override { NEED_PRIVATE_NETWORK(network.Available()); }

  // Starts the node of `home`, runs `work` while it runs, stops it and
  // returns the address of the key it loaded.
  std::string RunNode(const std::string& home, const std::function<void()>& work = [] {}) {
    NodeProcess node(home + "kelto", {}, home, "", &network);
    if (!node.WaitForLine(kRunning)) {
      ADD_FAILURE() << node.Output() << node.Errors();
      return std::string();
    }
    work();
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Wait(), 0) << node.Output() << node.Errors();
    // Nothing about the record: it held.
    EXPECT_EQ(node.Output().find("node-key"), std::string::npos) << node.Output();
    return LoadedAddress(node.Output());
  }
  // A user's key through the API; returns its address.
  std::string NewUserKey() {
    const THttpAnswer answer = network.Run([] { return Exchange(kPort, "GET", "/keys/new"); });
    EXPECT_EQ(answer.Status, 200) << answer.Raw;
    return nlohmann::json::parse(answer.Body).value("address", "");
  }

  TPrivateNetwork network;
  TTempFolder tmp;
};

TEST_F(NodeIdentity, SurvivesACopyWithoutTimesATouchAndEdits) {
  const std::string home = tmp.Path() + "node/";
  LinkNodeInto(home);
  WriteWholeFile(home + "settings.ini", QuietSettings(true, kPort));

  // The node's first start makes its key; users then get keys from the API
  // until one is named before the node's, so that names do not single it out.
  // A node's key named among the very first may leave none before it in 64
  // tries (about one time in 65): the node then starts afresh with a new key.
  std::string node, before;
  for (int round = 0; round < 4 && before.empty(); ++round) {
    fs::remove_all(home + "keys");
    node = RunNode(home);
    ASSERT_FALSE(node.empty());
    RunNode(home, [&] {
      for (int i = 0; i < 64 && before.empty(); ++i) {
        const std::string user = NewUserKey();
        if (!user.empty() && user < node) before = user;
      }
    });
  }
  ASSERT_FALSE(before.empty());

  // A copy by tar of a folder whose key files were made within one second:
  // whole seconds are kept, so every key file has the same time.
  const std::string copy = tmp.Path() + "copy/";
  fs::create_directories(copy);
  fs::copy(home + "keys", copy + "keys", fs::copy_options::recursive);
  fs::copy(home + "settings.ini", copy + "settings.ini");
  LinkNodeInto(copy);
  for (const auto& e : fs::directory_iterator(copy + "keys")) SetTime(e.path().string(), 1700000000);
  EXPECT_EQ(RunNode(copy), node);

  // The node's key file touched: now the newest.
  ASSERT_EQ(utimensat(AT_FDCWD, (copy + "keys/" + node + ".txt").c_str(), nullptr, 0), 0);
  EXPECT_EQ(RunNode(copy), node);

  // Another key file edited, and the node's own saved again by an editor
  // (a new file renamed over the old one).
  const std::string user = copy + "keys/" + before + ".txt";
  WriteWholeFile(user, ReadWholeFile(user) + "\n");
  const std::string own = copy + "keys/" + node + ".txt";
  const std::string content = ReadWholeFile(own);
  WriteWholeFile(own + ".swp", content);
  fs::rename(own + ".swp", own);
  EXPECT_EQ(RunNode(copy), node);
}

}  // namespace
}  // namespace kelto::testing
