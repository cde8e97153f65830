// The settings file "settings.ini" beside the program. The constructor reads it
// once and writes one with the defaults when it is missing; Init checks the
// values and fills the network globals (ListenTo, Nodes, HTTPPort) and the
// node server's host and port, read from ListenTo here and nowhere else. Main
// thread only, during start-up; the file is never written at any other time.
// The constructor raises the file errors (EFOpenError, EFCreateError, and
// EStreamError when a new file cannot be written whole), Init a
// plain Exception with the message the operator sees, GetHTTPEnabled an
// EConvertError for a value that is not boolean text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelto {

class TIniFile;

class TSettingsFile {
 public:
  // Uses the program folder.
  TSettingsFile();
  // Uses the given folder, which ends in "/" (tests).
  explicit TSettingsFile(std::string folder);
  ~TSettingsFile();

  void Init();
  bool GetHTTPEnabled();
  bool CheckAddress(const std::string& AAddress);
  void SetHTTPPort(const std::string& APort);
  std::string GetFullPath() const;
  // ListenTo's host (the text before its first ":") and port (the integer
  // text after it, up to a further ":"), set by Init. The port is not range
  // checked here: the core refuses one outside 0..65535 when it starts the
  // node server.
  const std::string& GetListenHost() const { return FListenHost; }
  int32_t GetListenPort() const { return FListenPort; }

 private:
  void AddNodes(const std::string& ANodes);

  std::string FPath;
  std::unique_ptr<TIniFile> FIni;
  std::string FListenHost;
  int32_t FListenPort = 0;
};

}  // namespace kelto
