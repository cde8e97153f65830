// The fixture of the node's own update, end to end: the real executable asks
// the manifest address compiled into this build, which inside a private
// network namespace belongs to the test's server alone; and what the tests
// read of the node afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"
#include "TempFolder.h"
#include "Update/UpdateCore.h"
#include "Update/UpdateTestKit.h"

namespace kelto::testing {

namespace fs = std::filesystem;

const int kHttpPort = 8917;

// A file read in blocks: a program is tens of megabytes.
inline std::string ReadFast(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    std::smatch m;
    const std::string ref = CompiledUpdatesRef();
    if (!std::regex_match(ref, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/.*))")))
      GTEST_SKIP() << "this build asks " << ref << " for updates";
    FPort = std::stoi(m[1]);
    FManifestPath = m[2];
    // This thread joins the network, so the server threads it starts and the
    // nodes it starts live there.
    NEED_PRIVATE_NETWORK(FNetwork.Available() && FNetwork.Join());
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(proxy);
    if (const char* old = std::getenv("TMPDIR")) FOldTmp = old;
    fs::create_directories(FTmp.Path() + "downloads");
    FDownloads = FTmp.Path() + "downloads";
    setenv("TMPDIR", FDownloads.c_str(), 1);
    FCache = FDownloads + "/kelto-updates-" + std::to_string(geteuid());
    FDir = FTmp.Path() + "node";
    fs::create_directories(FDir);
    FProgram = FDir + "/kelto";
    fs::copy_file(KELTO_BINARY, FProgram);
    chmod(FProgram.c_str(), 0750);
    WriteWholeFile(FDir + "/settings.ini", QuietSettings(true, kHttpPort));
  }

  void TearDown() override {
    if (FOldTmp.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", FOldTmp.c_str(), 1);
    unsetenv("TZ");
  }

  std::unique_ptr<NodeProcess> StartNode() {
    return std::make_unique<NodeProcess>(FProgram, std::vector<std::string>{}, FDir, "", &FNetwork);
  }

  // Serves version AVersion (AAfterDownload once the package was fetched);
  // with AGate, each answer waits until it holds (20 s at most).
  void ServeManifest(const std::string& AVersion, const std::string& AAfterDownload,
                     const std::atomic<bool>* AGate = nullptr) {
    FServer.Http().Get(FManifestPath, [this, AVersion, AAfterDownload, AGate](const httplib::Request&,
                                                                              httplib::Response& res) {
      if (AGate) WaitUntil([AGate] { return AGate->load(); });
      const std::string version = FServer.CountOf("/kelto.zip") ? AAfterDownload : AVersion;
      res.set_content("{\"linux-console-x64\":{\"path\":\"" + FServer.Url("/kelto.zip") + "\",\"version\":\"" +
                          version + "\",\"timestamp\":0}}",
                      "application/json");
    });
  }

  void ServePackage(const std::string& ABytes) {
    FServer.Http().Get("/kelto.zip", [ABytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(ABytes, "application/zip");
    });
  }

  std::string Zip(const std::vector<TZipEntry>& AEntries) {
    const std::string path = FTmp.Path() + "made.zip";
    MakeZip(path, AEntries);
    const std::string bytes = ReadFast(path);
    fs::remove(path);
    return bytes;
  }

  // A package whose program is the probe.
  std::string ProbePackage() { return Zip({{"kelto", ReadWholeFile(KELTO_UPDATE_PROBE)}}); }

  TPrivateNetwork FNetwork;
  std::string FOldTmp;
  TTempFolder FTmp;
  TLocalServer FServer;
  int FPort = 0;
  std::string FManifestPath, FDownloads, FCache, FDir, FProgram;
};

// The lines of the update thread, in their own order: the main thread's lines
// may fall anywhere between them.
inline std::vector<std::string> UpdaterLines(const std::string& AOutput) {
  std::vector<std::string> kept;
  for (const auto& line : Lines(AOutput))
    for (const char* start : {"Download update info", "Available version: ", "Download package: ", "Update current",
                              "Install package: ", "Package ", "Start check", "Exception: ", "probe pid"})
      if (line.rfind(start, 0) == 0) {
        kept.push_back(line);
        break;
      }
  return kept;
}

// The environment as the node's children see it: this process's own.
inline std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) all.push_back(*e);
  return all;
}

inline std::vector<std::string> EnvironmentOf(int APid) {
  std::vector<std::string> all;
  const std::string text = ReadFast("/proc/" + std::to_string(APid) + "/environ");
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    all.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return all;
}

// The archive with one byte flipped in the middle of the stored AContent.
inline std::string Damaged(std::string AArchive, const std::string& AContent) {
  const size_t at = AArchive.find(AContent);
  if (at != std::string::npos) AArchive[at + AContent.size() / 2] ^= 0x55;
  return AArchive;
}

}  // namespace kelto::testing
