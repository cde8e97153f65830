// The fixtures of the check loop's tests: an updater run in this process
// against local servers, its report drained from the main thread's queue as
// the console would; and a newer package the loop can download but not
// install.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Console/Console.h"
#include "TempFolder.h"
#include "Update/UpdateCore.h"
#include "Update/UpdatePaths.h"
#include "Update/UpdateTestKit.h"

namespace kelto::testing {

namespace fs = std::filesystem;

const char kManifestPath[] = "/kelto-updates.json";

class UpdateLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) FOldTmp = old;
    setenv("TMPDIR", FTmp.Path().c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(proxy);
  }

  void TearDown() override {
    if (FOldTmp.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", FOldTmp.c_str(), 1);
  }

  // Serves AManifest (status 200) at the manifest path of FServer.
  void ServeManifest(const std::string& AManifest) {
    FServer.Http().Get(kManifestPath, [AManifest](const httplib::Request&, httplib::Response& res) {
      res.set_content(AManifest, "application/json");
    });
  }

  static std::string Manifest(const std::string& AEntry) { return "{\"linux-console-x64\":" + AEntry + "}"; }

  // Runs the updater until the output holds a line starting with one of the
  // given texts (counting AOccurrences of them), draining the main thread's
  // queue meanwhile; returns the output lines.
  std::vector<std::string> RunUntil(TUpdateCore& AUpdate, const std::vector<std::string>& AEnds,
                                    int AOccurrences = 1) {
    AUpdate.StartUpdate();
    return WaitFor(AEnds, AOccurrences);
  }

  std::vector<std::string> WaitFor(const std::vector<std::string>& AEnds, int AOccurrences = 1) {
    auto count = [&] {
      int n = 0;
      for (const auto& line : Lines(FOut.Text()))
        for (const auto& end : AEnds) n += line.rfind(end, 0) == 0;
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count() < AOccurrences && std::chrono::steady_clock::now() < deadline)
      DrainMainThreadQueue(std::chrono::milliseconds(20));
    return Lines(FOut.Text());
  }

  // Runs a fresh updater on FServer's manifest until RunUntil's condition
  // holds; returns the lines seen then, the updater gone.
  std::vector<std::string> PassUntil(const std::vector<std::string>& AEnds, int AOccurrences = 1) {
    TUpdateCore update;
    update.SetUpdatesRef(FServer.Url(kManifestPath));
    return RunUntil(update, AEnds, AOccurrences);
  }

  // Runs a fresh updater on FServer's manifest with standard output captured
  // afresh until a line holds one of AEnds (or 20 s passed); returns that
  // output's lines, read once the updater is gone.
  std::vector<std::string> CapturedPass(const std::vector<std::string>& AEnds) {
    TStdoutCapture out;
    {
      TUpdateCore update;
      update.SetUpdatesRef(FServer.Url(kManifestPath));
      update.StartUpdate();
      WaitUntil([&] {
        DrainMainThreadQueue(std::chrono::milliseconds(10));
        const std::string text = out.Text();
        for (const auto& end : AEnds)
          if (text.find(end) != std::string::npos) return true;
        return false;
      });
    }
    return Lines(out.Text());
  }

  struct TPass {
    std::vector<std::string> Lines;
    size_t ManifestRequests = 0;
  };

  // Serves AManifest from a server of its own and runs a fresh updater until
  // its output holds ALines lines (or 20 s passed); the output is read once
  // the updater is gone, so that a late report would be in it too.
  static TPass OnePass(const std::string& AManifest, size_t ALines) {
    TStdoutCapture out;
    TLocalServer server;
    server.Http().Get(kManifestPath, [AManifest](const httplib::Request&, httplib::Response& res) {
      res.set_content(AManifest, "application/json");
    });
    server.Start();
    {
      TUpdateCore update;
      update.SetUpdatesRef(server.Url(kManifestPath));
      update.StartUpdate();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (Lines(out.Text()).size() < ALines && std::chrono::steady_clock::now() < deadline)
        DrainMainThreadQueue(std::chrono::milliseconds(20));
    }
    return {Lines(out.Text()), server.CountOf(kManifestPath)};
  }

  // The package cache of this user in the temporary folder.
  std::string CacheFolder() const { return FTmp.Path() + "kelto-updates-" + std::to_string(geteuid()); }
  std::string TempFile(const std::string& AName) const { return CacheFolder() + "/" + AName; }

  std::vector<std::string> TempFolderNames() const {
    std::vector<std::string> names;
    if (!fs::exists(CacheFolder())) return names;
    for (const auto& e : fs::directory_iterator(CacheFolder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string FOldTmp;
  TTempFolder FTmp;
  TLocalServer FServer;
  TStdoutCapture FOut;
};

const char kInfo[] = "Download update info";
const char kAvailableZero[] = "Available version: %s 1970-01-01 00:00:00";

inline std::string Available(const std::string& AVersion) {
  char text[256];
  std::snprintf(text, sizeof text, kAvailableZero, AVersion.c_str());
  return text;
}

// A package the loop can download but not install: the archive has no entry
// named like this test program.
class UpdateDownload : public UpdateLoop {
 protected:
  void SetUp() override {
    UpdateLoop::SetUp();
    MakeZip(FTmp.Path() + "served.zip", {{"readme.txt", "not the program"}});
    FPackage = ReadWholeFile(FTmp.Path() + "served.zip");
    fs::remove(FTmp.Path() + "served.zip");
  }

  // Manifest for version 1.4.2 whose package lies at APath of AFrom, or of
  // FServer without one.
  void ServeNewer(const std::string& APath, const TRawServer* AFrom = nullptr) {
    FServer.Http().Get(kManifestPath, [this, APath, AFrom](const httplib::Request&, httplib::Response& res) {
      const std::string url = AFrom ? AFrom->Url(APath) : FServer.Url(APath);
      res.set_content(Manifest("{\"path\":\"" + url + R"(","version":"1.4.2","timestamp":0})"), "application/json");
    });
  }

  std::vector<std::string> NotInstalled(const std::string& AUrl, const std::string& AFile,
                                        const std::string& AReason) const {
    return {kInfo,
            Available("1.4.2"),
            "Download package: " + AUrl,
            "Update current version 1.4.1 to 1.4.2",
            "Install package: " + TempFile(AFile),
            "Package not installed: " + AReason,
            "Start check with interval: 86400000 ms"};
  }

  // Why FPackage is not installed.
  static std::string NoProgramIn(const std::string& APackage) {
    return "The package \"" + APackage + "\" holds no \"" + PackageFileName(TFolder::GetAppPath()) + "\"";
  }

  std::string FPackage;
};

}  // namespace kelto::testing
