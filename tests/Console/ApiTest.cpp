// The HTTP API of the real node, with its real core behind it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"
#include "Web/HttpTestClient.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(NodeApi, NewKeysAreSavedAndRecoveredAndSecretsStayOutOfTheLog) {
  // The node runs in a network of its own, where its port is always free; the
  // requests are made from inside that network.
  TPrivateNetwork network;
  NEED_PRIVATE_NETWORK(network.Available());
  TTempFolder tmp;
  fs::create_symlink(KELTO_BINARY, tmp.Path() + "kelto");
  const uint16_t port = 8917;
  WriteWholeFile(tmp.Path() + "settings.ini", QuietSettings(true, port));
  NodeProcess node(tmp.Path() + "kelto", {}, tmp.Path(), "", &network);
  const auto exchange = [&](const char* method, const char* path, const std::string& body = std::string()) {
    return network.Run([&] { return Exchange(port, method, path, body); });
  };
  ASSERT_TRUE(node.WaitForLine("Lite node is running. Press Ctrl-C to stop.")) << node.Output() << node.Errors();

  EXPECT_EQ(exchange("GET", "/version").Body, R"({"version":"1.4.1"})");

  const THttpAnswer made = exchange("GET", "/keys/new");
  ASSERT_EQ(made.Status, 200) << made.Raw;
  const json keys = json::parse(made.Body);
  const std::string seed = keys["seed_phrase"], prKey = keys["private_key"], pubKey = keys["public_key"],
                    address = keys["address"];
  EXPECT_EQ(ReadWholeFile(tmp.Path() + "keys/" + address + ".txt"),
            "seed phrase:" + seed + "\npublic key:" + pubKey + "\nprivate key:" + prKey + "\naddress:" + address);

  const THttpAnswer recovered = exchange("POST", "/keys/recover", json{{"seed_phrase", seed}}.dump());
  ASSERT_EQ(recovered.Status, 200) << recovered.Raw;
  EXPECT_EQ(recovered.Body, R"({"private_key":")" + prKey + R"(","public_key":")" + pubKey +
                                R"(","address":")" + address + R"("})");

  // With no archiver to carry it, a well-formed transfer fails; it is never
  // answered as a success.
  const json transfer = {{"from", address},
                         {"to", "0x00000000000000000000000000000000000000aa"},
                         {"amount", 5},
                         {"private_key", prKey},
                         {"public_key", pubKey}};
  const THttpAnswer sent = exchange("POST", "/tokens/transfer", transfer.dump());
  EXPECT_EQ(sent.Status, 500) << sent.Raw;
  EXPECT_EQ(sent.Body, R"({"error":"UNKNOWN_ERROR","message":"unknown error with message:Range check error"})");

  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  std::string log;
  for (const auto& entry : fs::directory_iterator(tmp.Path() + "logs")) log += ReadWholeFile(entry.path().string());
  EXPECT_NE(log.find("GET /keys/new HTTP/1.1\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(prKey), std::string::npos);
  EXPECT_EQ(log.find(seed), std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
