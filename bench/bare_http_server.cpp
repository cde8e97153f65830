// The baseline of the HTTP benchmark: a bare cpp-httplib server answering
// GET /version with the node's body and content type, one request per
// connection, with the same listen backlog as the node (the system's maximum),
// and nothing else (no routing table, no log, no core). Its pool has as many
// threads as asked: the node serves each connection on a thread of its own,
// so under N connections it runs N threads, and the fair baseline does too
// (cpp-httplib's default pool has 8). It has a main of its own; run it as:
// bare_http_server <port> [threads]. SIGINT or SIGTERM stop it.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

class TBareServer : public httplib::Server {
 public:
  void UseFullBacklog() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int backlog = SOMAXCONN;
    in >> backlog;
    ::listen(svr_sock_, backlog);
  }
};

TBareServer* gServer = nullptr;
void StopServer(int) {
  if (gServer) gServer->stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bare_http_server <port> [threads]\n";
    return 2;
  }
  TBareServer server;
  if (argc > 2) {
    const int threads = std::atoi(argv[2]);
    if (threads < 1) {
      std::cerr << "threads must be at least 1\n";
      return 2;
    }
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  }
  server.set_keep_alive_max_count(1);
  server.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"1.4.1"})", "text/html; charset=utf-8");
  });
  gServer = &server;
  signal(SIGINT, StopServer);
  signal(SIGTERM, StopServer);
  if (!server.bind_to_port("127.0.0.1", std::atoi(argv[1]))) {
    std::cerr << "cannot listen on port " << argv[1] << "\n";
    return 1;
  }
  server.UseFullBacklog();
  return server.listen_after_bind() ? 0 : 1;
}
