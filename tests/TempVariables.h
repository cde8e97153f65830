// Environment variables saved when the object is made and put back when it
// goes, so that a test may set them as it likes: the three that name the
// temporary folder (TMPDIR, TMP, TEMP), or any one (TTempVariable). Not for
// tests that run threads reading the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kelto::testing {

class TTempVariables {
 public:
  TTempVariables() {
    for (int i = 0; i < 3; ++i)
      if (const char* old = std::getenv(kNames[i])) FSaved[i] = old;
  }
  ~TTempVariables() {
    for (int i = 0; i < 3; ++i) Set(kNames[i], FSaved[i] ? FSaved[i]->c_str() : nullptr);
  }
  TTempVariables(const TTempVariables&) = delete;
  TTempVariables& operator=(const TTempVariables&) = delete;

  // Sets the three in that order; nullptr unsets one.
  static void SetAll(const char* ATmpdir, const char* ATmp, const char* ATemp) {
    Set("TMPDIR", ATmpdir);
    Set("TMP", ATmp);
    Set("TEMP", ATemp);
  }
  static void Set(const char* AName, const char* AValue) {
    if (AValue)
      ::setenv(AName, AValue, 1);
    else
      ::unsetenv(AName);
  }

 private:
  static constexpr const char* kNames[3] = {"TMPDIR", "TMP", "TEMP"};
  std::optional<std::string> FSaved[3];
};

// One variable, set to AValue for the object's life.
class TTempVariable {
 public:
  TTempVariable(const char* AName, const std::string& AValue) : FName(AName) {
    if (const char* old = std::getenv(AName)) FSaved = old;
    TTempVariables::Set(AName, AValue.c_str());
  }
  ~TTempVariable() { TTempVariables::Set(FName, FSaved ? FSaved->c_str() : nullptr); }
  TTempVariable(const TTempVariable&) = delete;
  TTempVariable& operator=(const TTempVariable&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FSaved;
};

}  // namespace kelto::testing
