// The baseline of the HTTP benchmark: a bare cpp-httplib server answering
// GET /version with the node's body and content type, one request per
// connection, and nothing else (no routing table, no log, no core). It has a
// main of its own; run it as: bare_http_server <port>. SIGINT or SIGTERM stop it.
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>

namespace {
httplib::Server* gServer = nullptr;
void StopServer(int) {
  if (gServer) gServer->stop();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bare_http_server <port>\n";
    return 2;
  }
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  server.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"1.4.1"})", "text/html; charset=utf-8");
  });
  gServer = &server;
  signal(SIGINT, StopServer);
  signal(SIGTERM, StopServer);
  if (!server.listen("127.0.0.1", std::atoi(argv[1]))) {
    std::cerr << "cannot listen on port " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
