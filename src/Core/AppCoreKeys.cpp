// The node's own keys and the key files.
//
// The key folder is the folder "keys" in the program's folder, always named by
// its absolute path (ProgramDir is absolute), so the chdir of InitKeys moves
// no other file of the node. The folder is created with mode 0700 and key files
// with mode 0600: they hold private keys and seed phrases.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "Core/AppCoreKeys.h"

#include "Core/AppCore.h"
#include "Core/AppExceptions.h"
#include "Crypto/Crypto.h"
#include "Crypto/WordsPool.h"
#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/ProgramDir.h"
#include "Platform/Text.h"

namespace kelto {

namespace {

namespace fs = std::filesystem;

const char kNoKeysMessage[] = "No keys found. New keys generated and saved in the \"keys\" folder";


// Creates the key folder (mode 0700) when it does not exist.
void ForceKeyFolder() {
  const std::string folder = KeyFolderPath();
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  fs::create_directories(fs::path(folder).parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int err = errno;
    if (!(err == EEXIST && fs::is_directory(folder, ec)))
      throw EInOutError("Unable to create directory \"" + folder + "\": " + ErrnoText(err));
  }
}

// Appends the text to the file, creating it with mode 0600 when missing; one
// open, write and close per call, bytes unchanged.
void AppendToFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    throw EFOpenError("Cannot open file \"" + path + "\". " + ErrnoText(err));
  }
  if (const int err = WriteFully(fd, text.data(), text.size())) {
    ::close(fd);
    throw EInOutError("Cannot write file \"" + path + "\". " + ErrnoText(err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    throw EInOutError("Cannot write file \"" + path + "\". " + ErrnoText(err));
  }
}

// All lines of the file; a line ends at LF, CR LF or a lone CR. A leading UTF-8
// byte-order mark is dropped. A file that cannot be read raises.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFOpenError("Cannot open file \"" + path + "\". " + ErrnoText(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EInOutError("Cannot read file \"" + path + "\"");
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) data.erase(0, 3);
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The first entry of the current folder, in the order the system lists it,
// whose name ends with ".txt" (case-sensitive) and that is neither hidden nor
// a folder; links are not followed, so a link is never skipped.
std::optional<fs::directory_entry> FindFirstKeyFile() {
  for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
    if (fs::is_directory(entry.symlink_status())) continue;
    return entry;
  }
  return std::nullopt;
}

// The value of a key line: after its first ":" up to the next ":" or the line
// end, untrimmed. A line without ":" is a failure.
std::string KeyLineValue(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) throw EConvertError("Key line without \":\"");
  const size_t next = line.find(':', colon + 1);
  return line.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
}

std::string AddressOf(const std::string& pubKey) {
  return "0x" + LowerCase(pubKey.size() > 40 ? pubKey.substr(pubKey.size() - 40) : pubKey);
}

void Message(const std::string& text) {
  if (auto ui = GetUI()) ui->DoMessage(text);
}

}  // namespace

std::string KeyFolderPath() { return ProgramDir() + "keys"; }

bool InitNodeKeys(std::string& PrKey, std::string& PubKey, std::string& Address) {
  bool result = false;
  ForceKeyFolder();
  {
    std::error_code ec;
    fs::current_path(KeyFolderPath(), ec);
    if (ec) throw EInOutError("Unable to change to directory \"" + KeyFolderPath() + "\": " + ec.message());
  }
  const std::optional<fs::directory_entry> entry = FindFirstKeyFile();
  if (!entry) {
    std::string seedPhrase;
    MakeNewKeys(seedPhrase, PrKey, PubKey, Address);
    Message(kNoKeysMessage);
    result = true;
  } else if (fs::is_symlink(entry->symlink_status())) {
    result = false;
  } else {
    const std::vector<std::string> lines = ReadLines(entry->path().string());
    try {
      for (const std::string& line : lines) {
        if (StartsWith(line, "private key"))
          PrKey = KeyLineValue(line);
        else if (StartsWith(line, "public key"))
          PubKey = KeyLineValue(line);
        if (!PrKey.empty() && !PubKey.empty()) break;
      }
      std::string derived;
      result = RestorePublicKey(PrKey, derived) && derived == PubKey;
      if (result) Address = AddressOf(PubKey);
    } catch (...) {
      result = false;
    }
  }
  if (result) Message("Keys from the file \"" + Address + ".txt\" successfully read");
  return result;
}

void MakeNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey, std::string& AAddress) {
  ASeedPhrase = GenSeedPhrase();
  IAsymmetricCipherKeyPair keyPair;
  GenECDSAKeysOnPhrase(ASeedPhrase, keyPair);
  APrKey = LowerCase(BytesToHex(keyPair->PrivateKey));
  APubKey = LowerCase(BytesToHex(keyPair->PublicKey));
  AAddress = AddressOf(APubKey);
  ForceKeyFolder();
  const std::string path = KeyFolderPath() + "/" + AAddress + ".txt";
  AppendToFile(path, "seed phrase:" + ASeedPhrase + "\n");
  AppendToFile(path, "public key:" + APubKey + "\n");
  AppendToFile(path, "private key:" + APrKey + "\n");
  AppendToFile(path, "address:" + AAddress);
}

std::string RecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                        std::string& AAddress) {
  APubKey.clear();
  APrKey.clear();
  AAddress.clear();
  if (Split(ASeed, " ").size() != 12) throw EValidError("incorrect seed phrase");
  IAsymmetricCipherKeyPair keyPair;
  GenECDSAKeysOnPhrase(ASeed, keyPair);
  APubKey = LowerCase(BytesToHex(keyPair->PublicKey));
  AAddress = AddressOf(APubKey);
  APrKey = LowerCase(BytesToHex(keyPair->PrivateKey));
  return std::string();
}

bool SaveKeysToFile(const std::string& APrivateKey) {
  std::string pubKey;
  if (!RestorePublicKey(APrivateKey, pubKey)) return false;
  ForceKeyFolder();
  const std::string path = KeyFolderPath() + "/keys_" + pubKey + ".txt";
  AppendToFile(path, "public key:" + pubKey + "\n");
  AppendToFile(path, "private key:" + APrivateKey + "\n");
  return true;
}

bool TAppCore::InitKeys() { return InitNodeKeys(FPrKey, FPubKey, FAddress); }

void TAppCore::GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                          std::string& AAddress) {
  MakeNewKeys(ASeedPhrase, APrKey, APubKey, AAddress);
}

std::string TAppCore::DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                                    std::string& AAddress) {
  return RecoverKeys(ASeed, APubKey, APrKey, AAddress);
}

bool TAppCore::TrySaveKeysToFile(const std::string& APrivateKey) { return SaveKeysToFile(APrivateKey); }

}  // namespace kelto
