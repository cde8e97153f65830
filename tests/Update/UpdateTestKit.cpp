/*
 * Implements the update tests' helpers: a deadline wait, an httplib server on loopback that
 * records each request, a bare TCP server for hand-written replies, ZIP writing with libzip,
 * standard output redirected into a file, probe output parsing, line splitting and a self-signed
 * certificate built with OpenSSL. Each server owns one thread, started by Start or by the
 * constructor and joined by the destructor, so a server must outlive every client that uses its
 * Url.
 */
#include "Update/UpdateTestKit.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TempFolder.h"

namespace kelto::testing {

// The predicate is checked before any sleep, so one that already holds returns true at once;
// otherwise it is polled every 10 ms, e.g. about 500 times for 5000 ms, and false means it still
// failed once the deadline passed.
bool WaitUntil(const std::function<bool()>& APred, int ATimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (!APred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TLocalServer::TLocalServer() {
  // The pre-routing handler sees every request, including paths with no route, and returning
  // Unhandled passes it on to the normal handlers; the lock is needed because httplib serves
  // requests on its own worker threads while tests read FRequests.
  FServer.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    MutexLock guard(FLock);
    FRequests.push_back({req.path, req.get_header_value("If-Modified-Since")});
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// stop makes listen_after_bind return, which lets the join finish.
TLocalServer::~TLocalServer() {
  FServer.stop();
  if (FThread.joinable()) FThread.join();
}

// With port 0, bind_to_any_port returns the port it picked or a negative value, which the check
// after the branch turns into an exception.
int TLocalServer::Start(int APort) {
  if (APort == 0) {
    FPort = FServer.bind_to_any_port("127.0.0.1");
  } else {
    if (!FServer.bind_to_port("127.0.0.1", APort)) throw std::runtime_error("cannot bind the test server");
    FPort = APort;
  }
  if (FPort <= 0) throw std::runtime_error("cannot bind the test server");
  FThread = std::thread([this] { FServer.listen_after_bind(); });
  // The result is ignored: Start returns after 5 s even if the server never reports running.
  WaitUntil([this] { return FServer.is_running(); }, 5000);
  return FPort;
}

std::string TLocalServer::Url(const std::string& APath) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

std::vector<TRecordedRequest> TLocalServer::Requests() {
  MutexLock guard(FLock);
  return FRequests;
}

size_t TLocalServer::CountOf(const std::string& APath) {
  size_t n = 0;
  for (const auto& r : Requests()) n += r.Path == APath;
  return n;
}

// Binding to port 0 lets the system pick a free port, which getsockname then reads back into
// FPort.
TRawServer::TRawServer(std::function<void(int)> AAnswer) : FAnswer(std::move(AAnswer)) {
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(FListen, 16) != 0 ||
      getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw server");
  FPort = ntohs(addr.sin_port);
  // The 50 ms poll timeout bounds how long the loop takes to notice FStopping when no client
  // connects.
  FThread = std::thread([this] {
    while (!FStopping.load()) {
      pollfd p{FListen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the head is read, so Connections rises as soon as a client connects, even
      // one that never sends anything.
      ++FConnections;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
      // The answer runs on the server's only thread, so connections are served one at a time and
      // an answer that blocks holds back the next.
      FAnswer(fd);
      close(fd);
    }
  });
}

// FStopping is set before the join so that an answer looping on Stopping() returns and the thread
// can end.
TRawServer::~TRawServer() {
  FStopping.store(true);
  FThread.join();
  close(FListen);
}

std::string TRawServer::Url(const std::string& APath) const {
  return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

// zip_source_buffer with 0 as its last argument neither copies nor frees the content, and libzip
// reads it at zip_close, so AEntries must stay alive until then.
void MakeZip(const std::string& APath, const std::vector<TZipEntry>& AEntries) {
  int err = 0;
  zip_t* zip = zip_open(APath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!zip) throw std::runtime_error("zip_open");
  for (const auto& e : AEntries) {
    zip_source_t* source = zip_source_buffer(zip, e.Content.data(), e.Content.size(), 0);
    // A name ending in '/' becomes a folder entry, leaving the buffer source unused, so it is
    // freed below; a file entry's source belongs to the archive once added.
    const zip_int64_t index =
        e.Name.back() == '/' ? zip_dir_add(zip, e.Name.c_str(), ZIP_FL_ENC_RAW)
                             : zip_file_add(zip, e.Name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(zip));
    if (e.Name.back() == '/') zip_source_free(source);
    if (e.Stored) zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    // The Unix mode goes in the top 16 bits of the external attributes; for a link, Content is the
    // target.
    const zip_uint32_t mode = e.Link ? (S_IFLNK | 0777) : (S_IFREG | 0644);
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  if (zip_close(zip) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(zip));
}

// Output still buffered in stdout is flushed to the old descriptor first; FSaved keeps that
// descriptor so the destructor can put it back on 1.
TStdoutCapture::TStdoutCapture() {
  char pattern[] = "/tmp/kelto-stdout-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp");
  FPath = pattern;
  std::fflush(stdout);
  FSaved = dup(1);
  dup2(fd, 1);
  close(fd);
}

TStdoutCapture::~TStdoutCapture() {
  std::fflush(stdout);
  dup2(FSaved, 1);
  close(FSaved);
  // The failure messages of the test went into the file as well.
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "captured output:\n%s\n", ReadWholeFile(FPath).c_str());
  unlink(FPath.c_str());
}

// Only descriptor 1 is redirected and stdout keeps its buffer, so flushing here is what makes
// recent printf output appear in the file.
std::string TStdoutCapture::Text() const {
  std::fflush(stdout);
  return ReadWholeFile(FPath);
}

// Each offset is its prefix's length, e.g. 10 for "probe pid "; "probe fds" has no trailing space,
// so Fds keeps a leading blank, as in " 0 1 2". A repeated field keeps its last value, except
// Args, which collects every one.
TProbeRecord ReadProbe(const std::string& AOutput) {
  TProbeRecord r;
  for (const auto& line : Lines(AOutput)) {
    if (line.rfind("probe pid ", 0) == 0) r.Pid = std::stoi(line.substr(10));
    if (line.rfind("probe arg ", 0) == 0) r.Args.push_back(line.substr(10));
    if (line.rfind("probe env ", 0) == 0) r.Env = line.substr(10);
    if (line.rfind("probe fds", 0) == 0) r.Fds = line.substr(9);
    if (line.rfind("probe SigBlk:\t", 0) == 0) r.SigBlk = line.substr(14);
    if (line == "probe end") r.Complete = true;
  }
  return r;
}

// getline drops each newline, so a final newline adds no empty line and an empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  std::istringstream in(AText);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A failing ASSERT here returns from this function early and marks the running test failed.
void MakeCertificate(const std::string& ACertPath, const std::string& AKeyPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASSERT_TRUE(key && cert);
  // Version value 2 stands for X.509 v3, which the extensions added below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour back to a day ahead, so the certificate is usable at once and for the whole
  // test run.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer set equal to subject: the certificate is self-issued and signed below with its own key.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_TRUE(ext);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* out = std::fopen(ACertPath.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(AKeyPath.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace kelto::testing
