// The node's own keys and the key files.
//
// The key folder is the folder "keys" in the program's folder, always named by
// its absolute path (ProgramDir is absolute), so the chdir of InitKeys moves
// no other file of the node. The folder is created with mode 0700 and key files
// with mode 0600: they hold private keys and seed phrases.
//
// Which key file is the node's own is kept in the record "node-key" beside
// them (the file's name and a line end), written when the node makes or first
// loads its key and read at every start: file times are no identity, since
// copies, touches and edits change them. A folder without the record chooses
// once by the old rule, the key file changed longest ago. A record that names
// no key file, or one that is gone, is reported on the console and the old
// rule chooses again; the choice is recorded. New keys are made only when no
// key file is left at all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "App/AppCoreKeys.h"

#include "App/AppCore.h"
#include "Core/AppExceptions.h"
#include "Crypto/Crypto.h"
#include "Crypto/WordsPool.h"
#include "Platform/AtomicFile.h"
#include "Platform/Exceptions.h"
#include "Platform/FileIO.h"
#include "Platform/ProgramDir.h"
#include "Platform/Text.h"

namespace kelto {

namespace {

namespace fs = std::filesystem;

const char kNoKeysMessage[] = "No keys found. New keys generated and saved in the \"keys\" folder";

// The record of which key file is the node's own, in the key folder. Its name
// does not end in ".txt", so it is never taken for a key file.
const char kKeyRecordName[] = "node-key";
const char kFallbackMessage[] = "taking the key file changed longest ago";
// A file name is at most 255 bytes; a record is one name and a line end.
constexpr size_t kMaxKeyFileName = 255;

// A name the node takes for a key file: not hidden, ending in ".txt".
bool IsKeyFileName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0;
}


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

// Key files are a few hundred bytes; anything larger is no key file.
constexpr size_t kMaxKeyFileSize = 64 * 1024;

// The wording of a key file's write failures.
void KeyFileFailure(TAtomicStep AStep, int AErr, const std::string& APath, const std::string& /*ATempPath*/) {
  if (AStep == TAtomicStep::Create) throw EFCreateError("Cannot create file \"" + APath + "\". " + ErrnoText(AErr));
  throw EInOutError("Cannot write file \"" + APath + "\". " + ErrnoText(AErr));
}

// Adds `lines` at the end of the key file `name` in the key folder, whole or
// not at all (WriteFileAtomically): a crash or a full disk never leaves a
// half-written key file that would stop the next start, and the temporary
// file is hidden and does not end in ".txt", so it is never taken for a key
// file. An existing file of that name keeps its content before the new lines.
// Mode 0600: key files hold private keys.
void WriteKeyFile(const std::string& name, const std::string& lines) {
  const std::string path = KeyFolderPath() + "/" + name;
  std::string content;
  int err = 0;
  const int fd = OpenRegularFile(path, O_RDONLY, 0, err);
  if (fd >= 0) {
    err = ReadUpTo(fd, content.max_size(), content);
    ::close(fd);
    if (err != 0) throw EInOutError("Cannot read file \"" + path + "\". " + ErrnoText(err));
  } else if (err != ENOENT) {
    throw EFOpenError("Cannot open file \"" + path + "\". " + ErrnoText(err));
  }
  content += lines;
  WriteFileAtomically(path, content, 0600, KeyFileFailure);
}

}  // namespace

std::optional<std::vector<std::string>> ReadKeyFileLines(const std::string& path) {
  int err = 0;
  const int fd = OpenRegularFile(path, O_RDONLY, 0, err);
  if (fd < 0) throw EFOpenError("Cannot open file \"" + path + "\". " + ErrnoText(err));
  std::string data;
  err = ReadUpTo(fd, kMaxKeyFileSize + 1, data);
  ::close(fd);
  if (err != 0) throw EInOutError("Cannot read file \"" + path + "\". " + ErrnoText(err));
  if (data.size() > kMaxKeyFileSize) return std::nullopt;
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

namespace {

struct TKeyEntry {
  std::string Name;
  bool IsLink = false;
};

// The node's own key file by the rule of a folder without a record: among the
// entries of the current folder whose name ends with ".txt" (case-sensitive)
// and that are neither hidden nor folders (links are not followed, so a link
// is never skipped), the one changed longest ago, equal times by name. Times
// are easily lost (a copy by tar keeps whole seconds, cp -r none, a touch
// makes a file new), so this rule chooses once and the record keeps the choice.
std::optional<TKeyEntry> FindOldestKeyFile() {
  DIR* dir = ::opendir(".");
  if (!dir) {
    const int err = errno;
    throw EInOutError("Cannot read directory \"" + KeyFolderPath() + "\". " + ErrnoText(err));
  }
  std::optional<TKeyEntry> best;
  timespec bestTime{};
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsKeyFileName(name)) continue;
    struct stat st;
    // An entry gone since the listing is no candidate.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    const timespec& t = st.st_mtim;
    const bool older = !best || t.tv_sec < bestTime.tv_sec ||
                       (t.tv_sec == bestTime.tv_sec &&
                        (t.tv_nsec < bestTime.tv_nsec || (t.tv_nsec == bestTime.tv_nsec && name < best->Name)));
    if (older) {
      best = TKeyEntry{name, S_ISLNK(st.st_mode)};
      bestTime = t;
    }
  }
  ::closedir(dir);
  return best;
}

// What the record says.
struct TKeyRecord {
  enum TState { Absent, Invalid, Names } State = Absent;
  std::string Name;  // when State is Names
};

std::string KeyRecordPath() { return KeyFolderPath() + "/" + kKeyRecordName; }

// Reads the record: a key file's name and a line end. An editor may have left
// CR LF or no line end at all; anything else is invalid. Something that is no
// regular file in its place raises, naming it, like any other file of the node.
TKeyRecord ReadKeyRecord() {
  const std::string path = KeyRecordPath();
  int err = 0;
  const int fd = OpenRegularFile(path, O_RDONLY, 0, err);
  if (fd < 0) {
    if (err == ENOENT) return {};
    throw EFOpenError("Cannot open file \"" + path + "\". " + ErrnoText(err));
  }
  std::string data;
  err = ReadUpTo(fd, kMaxKeyFileName + 3, data);
  ::close(fd);
  if (err != 0) throw EInOutError("Cannot read file \"" + path + "\". " + ErrnoText(err));
  if (!data.empty() && data.back() == '\n') data.pop_back();
  if (!data.empty() && data.back() == '\r') data.pop_back();
  if (data.size() > kMaxKeyFileName || !IsKeyFileName(data) ||
      data.find_first_of(std::string("/\r\n\0", 4)) != std::string::npos)
    return {TKeyRecord::Invalid, std::string()};
  return {TKeyRecord::Names, data};
}

// The entry the record names, or nothing when there is none or it is a
// folder (which the listing never takes either).
std::optional<TKeyEntry> RecordedKeyFile(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    throw EInOutError("Cannot open file \"" + KeyFolderPath() + "/" + name + "\". " + ErrnoText(err));
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  return TKeyEntry{name, S_ISLNK(st.st_mode)};
}

// The value of a key line: after its first ":" up to the next ":" or the line
// end, untrimmed. A line without ":" is a failure.
std::string KeyLineValue(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) throw EConvertError("Key line without \":\"");
  const size_t next = line.find(':', colon + 1);
  return line.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
}

void Message(const std::string& text) {
  if (auto ui = GetUI()) ui->DoMessage(text);
}

}  // namespace

std::string KeyFolderPath() { return ProgramDir() + "keys"; }

bool InitKeys(std::string& PrKey, std::string& PubKey, std::string& Address) {
  bool result = false;
  ForceKeyFolder();
  {
    std::error_code ec;
    fs::current_path(KeyFolderPath(), ec);
    if (ec) throw EInOutError("Unable to change to directory \"" + KeyFolderPath() + "\": " + ec.message());
  }
  const TKeyRecord record = ReadKeyRecord();
  std::optional<TKeyEntry> entry;
  if (record.State == TKeyRecord::Names) {
    entry = RecordedKeyFile(record.Name);
    if (!entry)
      Message("The node's key file \"" + record.Name + "\" named in \"" + KeyRecordPath() + "\" is missing; " +
              kFallbackMessage);
  } else if (record.State == TKeyRecord::Invalid) {
    Message(std::string("\"") + KeyRecordPath() + "\" does not name a key file; " + kFallbackMessage);
  }
  const bool chosenAgain = record.State != TKeyRecord::Absent && !entry;
  if (!entry) entry = FindOldestKeyFile();
  std::string chosen;
  if (!entry) {
    std::string seedPhrase;
    GenNewKeys(seedPhrase, PrKey, PubKey, Address);
    Message(kNoKeysMessage);
    chosen = Address + ".txt";
    result = true;
  } else if (entry->IsLink) {
    result = false;
  } else if (const auto lines = ReadKeyFileLines(KeyFolderPath() + "/" + entry->Name)) {
    try {
      for (const std::string& line : *lines) {
        if (StartsWith(line, "private key"))
          PrKey = KeyLineValue(line);
        else if (StartsWith(line, "public key"))
          PubKey = KeyLineValue(line);
        if (!PrKey.empty() && !PubKey.empty()) break;
      }
      std::string derived;
      result = RestorePublicKey(PrKey, derived) && derived == PubKey;
      if (result) Address = KeyAddressText(HexToBytes(PubKey));
    } catch (...) {
      result = false;
    }
    chosen = entry->Name;
  }
  // Only a key that loaded is recorded: a broken key file stays the node's
  // until the operator mends it or names another in the record.
  if (result && !(record.State == TKeyRecord::Names && record.Name == chosen)) {
    WriteFileAtomically(KeyRecordPath(), chosen + "\n", 0600, KeyFileFailure);
    if (chosenAgain) Message("The node's key file is now \"" + chosen + "\"");
  }
  if (result) Message("Keys from the file \"" + Address + ".txt\" successfully read");
  return result;
}

void GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey, std::string& AAddress) {
  ASeedPhrase = GenSeedPhrase();
  IAsymmetricCipherKeyPair keyPair;
  GenECDSAKeysOnPhrase(ASeedPhrase, keyPair);
  APrKey = LowerCase(BytesToHex(keyPair->PrivateKey));
  APubKey = LowerCase(BytesToHex(keyPair->PublicKey));
  AAddress = KeyAddressText(keyPair->PublicKey);
  ForceKeyFolder();
  WriteKeyFile(AAddress + ".txt", "seed phrase:" + ASeedPhrase + "\npublic key:" + APubKey + "\nprivate key:" +
                                      APrKey + "\naddress:" + AAddress);
}

std::string DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                        std::string& AAddress) {
  APubKey.clear();
  APrKey.clear();
  AAddress.clear();
  if (Split(ASeed, " ").size() != 12) throw EValidError("incorrect seed phrase");
  IAsymmetricCipherKeyPair keyPair;
  GenECDSAKeysOnPhrase(ASeed, keyPair);
  APubKey = LowerCase(BytesToHex(keyPair->PublicKey));
  AAddress = KeyAddressText(keyPair->PublicKey);
  APrKey = LowerCase(BytesToHex(keyPair->PrivateKey));
  return std::string();
}

bool TrySaveKeysToFile(const std::string& APrivateKey) {
  std::string pubKey;
  if (!RestorePublicKey(APrivateKey, pubKey)) return false;
  ForceKeyFolder();
  WriteKeyFile("keys_" + pubKey + ".txt", "public key:" + pubKey + "\nprivate key:" + APrivateKey + "\n");
  return true;
}

void TAppCore::GenNewKeys(std::string& ASeedPhrase, std::string& APrKey, std::string& APubKey,
                          std::string& AAddress) {
  kelto::GenNewKeys(ASeedPhrase, APrKey, APubKey, AAddress);
}

std::string TAppCore::DoRecoverKeys(const std::string& ASeed, std::string& APubKey, std::string& APrKey,
                                    std::string& AAddress) {
  return kelto::DoRecoverKeys(ASeed, APubKey, APrKey, AAddress);
}

bool TAppCore::TrySaveKeysToFile(const std::string& APrivateKey) { return kelto::TrySaveKeysToFile(APrivateKey); }

}  // namespace kelto
