// Pieces for the updater's tests: a local HTTP server that records what it
// was asked, ZIP archives made on the spot, standard output captured into a
// file and waits with a deadline. (Console/NodeProcess.h makes the private
// network namespace in which the build's fixed loopback manifest address
// belongs to the test alone.)
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Sync.h"
#include "Web/HttpTestClient.h"  // SendAll, for TRawServer's answers

namespace kelto::testing {

// Polls APred until it holds or ATimeoutMs have passed.
bool WaitUntil(const std::function<bool()>& APred, int ATimeoutMs = 20000);

struct TRecordedRequest {
  std::string Path;
  std::string IfModifiedSince;
};

// An HTTP server on 127.0.0.1 running on its own thread; stopped and joined by
// the destructor. Handlers are added before Start.
class TLocalServer {
 public:
  TLocalServer();
  ~TLocalServer();
  httplib::Server& Http() { return FServer; }
  // Starts on APort, or a port the system picks when 0; returns the port.
  int Start(int APort = 0);
  int Port() const { return FPort; }
  std::string Url(const std::string& APath) const;
  std::vector<TRecordedRequest> Requests();
  size_t CountOf(const std::string& APath);

 private:
  httplib::Server FServer;
  std::thread FThread;
  int FPort = 0;
  Mutex FLock;
  std::vector<TRecordedRequest> FRequests GUARDED_BY(FLock);
};

// A bare TCP server on 127.0.0.1 for answers no HTTP library would send: it
// reads each request's head and gives the connection to AAnswer, which writes
// whatever bytes it likes; the connection is closed afterwards. AAnswer may
// block until Stopping() is true.
class TRawServer {
 public:
  explicit TRawServer(std::function<void(int AFd)> AAnswer);
  ~TRawServer();
  int Port() const { return FPort; }
  std::string Url(const std::string& APath) const;
  bool Stopping() const { return FStopping.load(); }
  int Connections() const { return FConnections.load(); }

 private:
  std::function<void(int)> FAnswer;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FConnections{0};
  std::thread FThread;
};

struct TZipEntry {
  std::string Name;
  std::string Content;
  bool Link = false;    // stored as a symbolic link to Content
  bool Stored = false;  // not compressed, so its bytes lie in the archive as they are
};

// Writes a ZIP archive with the entries in order (deflated unless Stored).
void MakeZip(const std::string& APath, const std::vector<TZipEntry>& AEntries);

// Sends standard output to a file for the object's life; Text reads what was
// written so far.
class TStdoutCapture {
 public:
  TStdoutCapture();
  ~TStdoutCapture();
  std::string Text() const;

 private:
  std::string FPath;
  int FSaved = -1;
};

// What the probe program printed about how it was started.
struct TProbeRecord {
  int Pid = 0;
  std::vector<std::string> Args;
  std::string Env, Fds, SigBlk;
  bool Complete = false;
};
TProbeRecord ReadProbe(const std::string& AOutput);

// A self-signed certificate for 127.0.0.1, and its key, written as PEM files.
void MakeCertificate(const std::string& ACertPath, const std::string& AKeyPath);

// Lines of a text.
std::vector<std::string> Lines(const std::string& AText);

}  // namespace kelto::testing
