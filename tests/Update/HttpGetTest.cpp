// The updater's HTTP client on its own: the final answer of a redirect chain
// counts, https trusts the CA bundle it is given instead of the system's and
// is never redirected to http, and a stop does not wait for a name lookup.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "Platform/Exceptions.h"
#include "TempFolder.h"
#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"
#include "Update/UpdateHttp.h"
#include "Update/UpdateTypes.h"
#include "Update/UpdateTestKit.h"

namespace kelto::testing {
namespace {

// Sends one GET through HttpGet with an empty CA path unless one is given. Each chunk handed to
// OnData is appended to ABody, so the caller sees the whole body as one string after the call
// returns or throws.
THttpResponse Get(const std::string& AUrl, std::string& ABody, const std::string& ACAInfo = "") {
  THttpRequest request;
  request.Url = AUrl;
  request.CAInfo = ACAInfo;
  request.OnData = [&ABody](const char* AData, size_t ASize) { ABody.append(AData, ASize); };
  return HttpGet(request);
}

// /first answers with a redirect, /second with 404 and a body. Status, reason phrase, Expires and
// body must all come from /second, and /second must be asked exactly once.
TEST(HttpGet, TheFinalAnswerOfARedirectChainCounts) {
  TLocalServer server;
  server.Http().Get("/first", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/second");
    // Giving the redirect its own Expires makes it visible if a header from an intermediate answer
    // leaked into the result.
    res.set_header("Expires", "Mon, 01 Jan 2024 00:00:00 GMT");
  });
  server.Http().Get("/second", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("Expires", "Tue, 05 Mar 2024 14:03:09 GMT");
    res.set_content("gone", "text/plain");
  });
  server.Start();
  std::string body;
  const THttpResponse response = Get(server.Url("/first"), body);
  EXPECT_EQ(response.Status, 404);
  EXPECT_EQ(response.Reason, "Not Found");
  EXPECT_EQ(response.Expires, "Tue, 05 Mar 2024 14:03:09 GMT");
  EXPECT_EQ(body, "gone");
  EXPECT_EQ(server.CountOf("/second"), 1u);
}

// The body is 1 MiB (1 << 20 bytes), so OnData is called while the transfer is still running. The
// catch requires the consumer's own ERangeError, with its own text, to reach the caller in place
// of a transport error.
TEST(HttpGet, ABodyConsumerFailureEndsTheTransferWithItsOwnMessage) {
  TLocalServer server;
  server.Http().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'x'), "text/plain");
  });
  server.Start();
  THttpRequest request;
  request.Url = server.Url("/big");
  request.OnData = [](const char*, size_t) { throw ERangeError(); };
  try {
    HttpGet(request);
    // Reached only if HttpGet returned normally despite the throwing consumer.
    ADD_FAILURE() << "no failure";
  } catch (const ERangeError& e) {
    EXPECT_STREQ(e.what(), "Range check error");
  }
}

TEST(HttpGet, HttpsTrustsTheGivenCABundleOnly) {
  TTempFolder tmp;
  const std::string cert = tmp.Path() + "cert.pem", key = tmp.Path() + "key.pem";
  MakeCertificate(cert, key);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/kelto-updates.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // bind_to_any_port lets the system choose a free port, which the URL then carries.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // listen_after_bind runs on its own thread, so the request waits until the server reports it is
  // running; without this the first connection could be refused.
  ASSERT_TRUE(WaitUntil([&] { return server.is_running(); }));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/kelto-updates.json";

  std::string body;
  const THttpResponse response = Get(url, body, cert);
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Reason, "OK");
  EXPECT_EQ(body, "{}");
  try {
    std::string ignored;
    // With no CA path the client's default trust applies, and the freshly made certificate is not
    // in it. The handshake must therefore fail with a message naming the certificate.
    Get(url, ignored);
    ADD_FAILURE() << "an unknown certificate was trusted";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  // stop ends listen_after_bind so that join returns; joining before the server leaves scope keeps
  // the thread from using a destroyed server.
  server.stop();
  serving.join();
}

// /same redirects by a relative path and so stays on https. /down redirects to the plain server's
// absolute http address, which must be refused before any request is sent there.
TEST(HttpGet, AnHttpsAddressIsNeverRedirectedToHttp) {
  TTempFolder tmp;
  const std::string cert = tmp.Path() + "cert.pem", key = tmp.Path() + "key.pem";
  MakeCertificate(cert, key);
  TLocalServer plain;
  plain.Http().Get("/kelto.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("unchecked", "application/zip");
  });
  plain.Start();
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.Url("/kelto.zip")); });
  server.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/kelto.zip"); });
  server.Get("/kelto.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("checked", "application/zip");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  ASSERT_TRUE(WaitUntil([&] { return server.is_running(); }));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  std::string body;
  EXPECT_EQ(Get(base + "/same", body, cert).Status, 200);
  EXPECT_EQ(body, "checked");
  try {
    std::string ignored;
    Get(base + "/down", ignored, cert);
    ADD_FAILURE() << "an https address was followed to http";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Protocol \"http\""), std::string::npos) << e.what();
  }
  // Zero requests on the plain server show the refusal came before the http address was contacted,
  // not after.
  EXPECT_EQ(plain.CountOf("/kelto.zip"), 0u);
  server.stop();
  serving.join();
}

TEST(HttpGet, AStopDoesNotWaitForANameLookupThatHangs) {
  TPrivateNetwork network;
  NEED_PRIVATE_NETWORK(network.Available());
  TTempFolder tmp;
  network.Run([&] {
    // A thread of its own, in a mount namespace of its own, whose name
    // server is a loopback socket that never answers.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // Making the whole mount tree private keeps the bind mount below inside this namespace.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string resolv = tmp.Path() + "resolv.conf";
    // With timeout:30 and one attempt, an unanswered lookup would block the resolver for 30
    // seconds, far beyond the 2500 ms the test allows. Only a stop that cuts the lookup short can
    // pass.
    WriteWholeFile(resolv, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
    // The UDP socket bound to port 53 on loopback receives the query and never replies, so the
    // lookup hangs reliably instead of failing fast on a closed port.
    const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    THttpRequest request;
    request.Url = "http://kelto-updates.example/kelto-updates.json";
    std::atomic<bool> stop{false};
    request.Stopped = [&stop] { return stop.load(); };
    // recv blocks until the query arrives, so stop becomes true only once the lookup is underway.
    // HttpGet must notice Stopped while it is still resolving.
    std::thread stopper([&] {
      char query[512];
      // The lookup has reached the name server, which will not answer.
      recv(silent, query, sizeof query, 0);
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(HttpGet(request), EUpdateStopped);
    stopper.join();
    // 2500 ms is well below the 30-second resolver timeout, so passing proves the wait was cut
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    close(silent);
    // MNT_DETACH unmounts lazily, so the bind mount is removed even if something still holds it
    // open.
    umount2("/etc/resolv.conf", MNT_DETACH);
  });
}

// Content-Length 1000 at two bytes a second would take 500 seconds. With TimeoutSeconds = 1 the
// request must end after about a second with a timeout message, and the non-empty body shows data
// did arrive first.
TEST(HttpGet, ATricklingBodyEndsWithTheWholeRequestsTime) {
  // Two bytes a second keep clear of the low-speed limit; only the time of
  // the whole request ends it.
  TRawServer trickle([&trickle](int fd) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // The handler keeps sending until the server is stopping, so the connection never goes idle.
    while (!trickle.Stopping()) {
      SendAll(fd, "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  THttpRequest request;
  request.Url = trickle.Url("/kelto-updates.json");
  request.TimeoutSeconds = 1;
  std::string body;
  request.OnData = [&body](const char* AData, size_t ASize) { body.append(AData, ASize); };
  const auto start = std::chrono::steady_clock::now();
  try {
    HttpGet(request);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    // rfind with position 0 checks only that the message starts with the timeout text.
    EXPECT_EQ(std::string(e.what()).rfind("Operation timed out", 0), 0u) << e.what();
  }
  // The 3 s bound leaves slack above the 1 s limit while still ruling out waiting for the whole
  // body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(body.empty());
}

}  // namespace
}  // namespace kelto::testing
