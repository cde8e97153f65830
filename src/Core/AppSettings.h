// The settings file "settings.ini" beside the program. The constructor reads it
// once and writes one with the defaults when it is missing; Init checks the
// values and fills the network globals (ListenTo, Nodes, HTTPPort). Main
// thread only, during start-up; the file is never written at any other time.
// The constructor raises the file errors (EFOpenError, EFCreateError, and
// EStreamError when a new file cannot be written whole), Init a
// plain Exception with the message the operator sees, GetHTTPEnabled an
// EConvertError for a value that is not boolean text.
#pragma once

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

 private:
  void AddNodes(const std::string& ANodes);

  std::string FPath;
  std::unique_ptr<TIniFile> FIni;
};

}  // namespace kelto
