// The node's keys and key files, in a temporary program folder.
#include "App/AppCoreKeys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <filesystem>
#include <regex>

#include "App/AppCore.h"
#include "Core/AppExceptions.h"
#include "Crypto/Crypto.h"
#include "Crypto/OpenSslRef.h"
#include "Net/NetData.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "Platform/Sync.h"
#include "Platform/Text.h"
#include "TempFolder.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;
namespace ref = testing::ref;
using testing::ReadWholeFile;
using testing::WriteWholeFile;
using Strings = std::vector<std::string>;

// InitKeys sends this message when the key folder holds no usable key file and it makes new keys.
// The tests expect it before the read message.
const char kNoKeys[] = "No keys found. New keys generated and saved in the \"keys\" folder";
// The record of the node's own key file, in the key folder.
const char kRecord[] = "node-key";
// A successful load sends this message last, naming the key file as its address plus ".txt".
std::string ReadMessage(const std::string& address) {
  return "Keys from the file \"" + address + ".txt\" successfully read";
}

// A key whose first byte is zero, written with "00" in front.
const std::string kPr = "00a1f0e2d3b4a59687786950413223140516273849a5b6c7d8e9fa0b1c2d3e4f";

// Derives a private key's public key and throws on failure, so a bad fixture stops the test at
// once instead of giving an empty expected value.
std::string PubOf(const std::string& pr) {
  std::string pub;
  if (!RestorePublicKey(pr, pub)) throw std::runtime_error("bad test key");
  return pub;
}

class TFakeUI : public IUI {
 public:
  void Run() override {}
  void DoMessage(const std::string& AMessage) override {
    MutexLock g(FLock);
    Messages.push_back(AMessage);
  }
  void DoTerminate() override {}
  void ShowVersionDidNotMatch() override {}
  Strings Take() {
    MutexLock g(FLock);
    Strings out;
    out.swap(Messages);
    return out;
  }

 private:
  Mutex FLock;
  Strings Messages GUARDED_BY(FLock);
};

class KeysTest : public ::testing::Test {
 protected:
  // Crypto is set up first. The program path then points into the temp folder, which makes the key
  // folder dir/keys. The working directory is saved because InitKeys changes it, as the first test
  // shows.
  void SetUp() override {
    InitCrypto();
    savedCwd = fs::current_path();
    SetProgramPath((dir.Path() + "kelto").c_str());
    ui = std::make_shared<TFakeUI>();
    SetUI(ui);
  }
  // Undoes what SetUp changed: the UI goes back to none and the working directory to the saved
  // one.
  void TearDown() override {
    SetUI(nullptr);
    fs::current_path(savedCwd);
  }

  std::string Keys() const { return dir.Path() + "keys"; }
  // Lists the entry names of the key folder, sorted so that comparisons do not depend on directory
  // order. With the error_code overload, a folder that does not exist gives an empty list instead
  // of an exception.
  Strings Files() const {
    Strings names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Keys(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TTempFolder dir;
  fs::path savedCwd;
  std::shared_ptr<TFakeUI> ui;
};

// ------------------------------------------------------------------- new keys

TEST_F(KeysTest, AFirstStartMakesSavesAndAnnouncesKeysThatTheNextStartLoads) {
  std::string pr, pub, addr;
  // A first start: there is no key folder yet, so InitKeys makes keys, saves them, and leaves the
  // working directory inside the key folder.
  ASSERT_TRUE(InitKeys(pr, pub, addr));
  EXPECT_EQ(fs::current_path().string(), Keys());
  // There are two messages, in this order: the no-keys notice, then the read message for the new
  // address.
  EXPECT_EQ(ui->Take(), (Strings{kNoKeys, ReadMessage(addr)}));

  // The key file, and the record that names it as the node's own.
  const Strings files = Files();
  // Sorted order puts the address file, which starts with "0", before the record "node-key".
  ASSERT_EQ(files, (Strings{addr + ".txt", kRecord}));
  EXPECT_EQ(ReadWholeFile(Keys() + "/" + kRecord), addr + ".txt\n");
  EXPECT_TRUE(std::regex_match(addr, std::regex("0x[0-9a-f]{40}")));
  EXPECT_TRUE(std::regex_match(pr, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(pub, std::regex("04[0-9a-f]{128}")));
  // The address is "0x" plus the last 40 hex digits of the 130-digit public key (130 - 90 = 40).
  EXPECT_EQ(addr, "0x" + pub.substr(90));

  // The exact bytes: four lines, three line feeds, no final line end.
  const std::string content = ReadWholeFile(Keys() + "/" + files[0]);
  std::smatch m;
  // regex_match must cover the whole file, so an extra line end or any trailing text fails it.
  // Each seed word is 3 to 8 lower-case letters, and there are twelve.
  ASSERT_TRUE(std::regex_match(content, m,
                               std::regex("seed phrase:((?:[a-z]{3,8} ){11}[a-z]{3,8})\n"
                                          "public key:(04[0-9a-f]{128})\n"
                                          "private key:([0-9a-f]{64})\n"
                                          "address:(0x[0-9a-f]{40})")))
      << content;
  EXPECT_EQ(m[2].str(), pub);
  EXPECT_EQ(m[3].str(), pr);
  EXPECT_EQ(m[4].str(), addr);
  // The seed phrase, through the independent derivation, gives the file's keys.
  const ref::PhraseKey k = ref::DerivePhrase(m[1].str());
  EXPECT_EQ(ref::ToLowerHex(k.priv), pr);
  EXPECT_EQ(ref::ToLowerHex(k.pub), pub);
  // And DoRecoverKeys of it gives them too.
  std::string rPub = "x", rPr = "x", rAddr = "x";
  // The outputs start as "x" so the test can see they are overwritten. An empty return means
  // success.
  EXPECT_EQ(DoRecoverKeys(m[1].str(), rPub, rPr, rAddr), "");
  EXPECT_EQ(rPub, pub);
  EXPECT_EQ(rPr, pr);
  EXPECT_EQ(rAddr, addr);

  // Private files in a private folder.
  struct stat st {};
  ASSERT_EQ(::stat((Keys() + "/" + files[0]).c_str(), &st), 0);
  // Masking with 07777 keeps only the permission bits: owner read/write for the two files, owner
  // read/write/execute for the folder.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((Keys() + "/" + kRecord).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The next start loads the same keys.
  fs::current_path(savedCwd);
  std::string pr2, pub2, addr2;
  ASSERT_TRUE(InitKeys(pr2, pub2, addr2));
  // A load sends only the read message, without the no-keys notice.
  EXPECT_EQ(ui->Take(), (Strings{ReadMessage(addr)}));
  EXPECT_EQ(pr2, pr);
  EXPECT_EQ(pub2, pub);
  EXPECT_EQ(addr2, addr);
  // Neither a new file nor a different record name appears: the folder is unchanged.
  EXPECT_EQ(Files(), files);
}

TEST_F(KeysTest, NewKeysFromTheApiGoToTheirOwnFileEachTime) {
  std::string phrase, pr, pub, addr;
  // GenNewKeys writes a new address file on every call. Unlike InitKeys, it writes no record and
  // sends no message, as the final check shows.
  GenNewKeys(phrase, pr, pub, addr);
  std::string phrase2, pr2, pub2, addr2;
  GenNewKeys(phrase2, pr2, pub2, addr2);
  EXPECT_NE(phrase, phrase2);
  EXPECT_NE(addr, addr2);
  // min and max reproduce the sorted order that Files() returns.
  EXPECT_EQ(Files(), (Strings{std::min(addr, addr2) + ".txt", std::max(addr, addr2) + ".txt"}));
  EXPECT_EQ(ReadWholeFile(Keys() + "/" + addr + ".txt"),
            "seed phrase:" + phrase + "\npublic key:" + pub + "\nprivate key:" + pr + "\naddress:" + addr);
  EXPECT_EQ(Split(phrase, " ").size(), 12u);
  EXPECT_TRUE(ui->Take().empty());
}

TEST_F(KeysTest, AFailedWriteRaisesWithTheTextsAlreadyFilled) {
  // A plain file named "keys" stands where the folder must be, so creating the key file has to
  // fail.
  WriteWholeFile(Keys(), "not a folder");
  std::string phrase, pr, pub, addr;
  EXPECT_THROW(GenNewKeys(phrase, pr, pub, addr), Exception);
  // The outputs are filled before the write fails: a twelve-word phrase, plus a public key and
  // address that match the private key.
  EXPECT_EQ(Split(phrase, " ").size(), 12u);
  EXPECT_EQ(pub, PubOf(pr));
  EXPECT_EQ(addr, "0x" + pub.substr(90));
  std::string a, b, c;
  // InitKeys fails on the same blocker by raising, not by returning false, and sends no message.
  EXPECT_THROW(InitKeys(a, b, c), Exception);
  EXPECT_TRUE(ui->Take().empty());
}

TEST_F(KeysTest, AFullDiskLeavesNoKeyFileBehind) {
  fs::create_directories(Keys());
  const std::string old = "public key:" + PubOf(kPr) + "\nprivate key:" + kPr + "\n";
  // An existing key file in the keys_<public key>.txt form, which the appending save writes to.
  WriteWholeFile(Keys() + "/keys_" + PubOf(kPr) + ".txt", old);
  // A file size limit stands in for a full disk: writes stop after 100 bytes.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring the signal
  // makes the write fail with an error instead.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The old file already holds 11 + 130 + 1 + 12 + 64 + 1 = 219 bytes, more than the 100-byte
  // limit, so an append to it fails at its first byte. The limit is also too small for a whole new
  // key file.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string phrase, pr, pub, addr;
  EXPECT_THROW(GenNewKeys(phrase, pr, pub, addr), EInOutError);
  // The appending save of a key keeps the old content when it fails.
  EXPECT_THROW(TrySaveKeysToFile(kPr), EInOutError);
  // The limit and the handler are restored straight after the two calls, so later tests in the
  // process write normally.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  // The keys are still computed even though saving them failed.
  EXPECT_EQ(pub, PubOf(pr));
  // No partial new key file is left, and the old file keeps its 219 bytes unchanged.
  EXPECT_EQ(Files(), Strings{"keys_" + PubOf(kPr) + ".txt"});
  EXPECT_EQ(ReadWholeFile(Keys() + "/keys_" + PubOf(kPr) + ".txt"), old);
}

// ------------------------------------------------------------ key-file table

struct FileCase {
  const char* name;
  std::string file;     // its name in the key folder
  std::string content;
  // Whether InitKeys returns true for a folder holding only this file.
  bool loads;
  std::string prKey;    // what GetPrKey gives after a load
};

// Pads with line feeds up to an exact size, used to test the 64 KiB bound at 65536 and 65537
// bytes.
std::string Padded(std::string text, size_t size) {
  text.resize(size, '\n');
  return text;
}

// Each case puts one file in an empty key folder. prKey also covers failed loads: for example,
// "missing public line" returns false but leaves the private key it read in the output, while a
// refused file of more than 64 KiB leaves it empty.
std::vector<FileCase> FileCases() {
  const std::string pub = PubOf(kPr);
  const std::string pr = kPr;
  // An upper-case private key is accepted and kept as written, while an upper-case public key is
  // refused.
  const std::string up = UpperCase(pr);
  // g pairs with the private key "01", since that case loads, but not with kPr, since that case is
  // refused.
  const std::string g = ref::kGeneratorHex;
  return {
      {"lf", "k.txt", "public key:" + pub + "\nprivate key:" + pr + "\n", true, pr},
      {"crlf", "k.txt", "public key:" + pub + "\r\nprivate key:" + pr + "\r\n", true, pr},
      {"lone cr", "k.txt", "public key:" + pub + "\rprivate key:" + pr + "\r", true, pr},
      {"private first, no final end", "k.txt", "private key:" + pr + "\npublic key:" + pub, true, pr},
      {"full file", "k.txt",
       "seed phrase:a b c\npublic key:" + pub + "\nprivate key:" + pr + "\naddress:0x" + pub.substr(90), true, pr},
      {"byte-order mark", "k.txt", "\xEF\xBB\xBFprivate key:" + pr + "\r\npublic key:" + pub + "\r\n", true, pr},
      {"any name", "other name.txt", "public key:" + pub + "\nprivate key:" + pr, true, pr},
      {"label with more after it", "k.txt", "private keys:" + pr + "\npublic keyword:" + pub, true, pr},
      {"value stops at the second colon", "k.txt", "private key:" + pr + ":junk\npublic key:" + pub + ":x:y", true,
       pr},
      {"empty values do not count", "k.txt",
       "private key:\npublic key:\npublic key:" + pub + "\nprivate key:" + pr, true, pr},
      {"stops once both are found", "k.txt",
       "public key:" + pub + "\nprivate key:" + pr + "\nprivate key:zz\npublic key:x", true, pr},
      {"upper-case private key", "k.txt", "public key:" + pub + "\nprivate key:" + up, true, up},
      {"short private key", "k.txt", "public key:" + g + "\nprivate key:01", true, "01"},
      {"missing private line", "k.txt", "public key:" + pub + "\nseed phrase:x\n", false, ""},
      {"missing public line", "k.txt", "private key:" + pr + "\n", false, pr},
      {"private line without colon", "k.txt", "private key " + pr + "\npublic key:" + pub, false, ""},
      {"public line without colon", "k.txt", "private key:" + pr + "\npublic key", false, pr},
      {"upper-case public key", "k.txt", "public key:" + UpperCase(pub) + "\nprivate key:" + pr, false, pr},
      {"blank after the colon", "k.txt", "public key: " + pub + "\nprivate key:" + pr, false, pr},
      {"blank at the end", "k.txt", "public key:" + pub + " \nprivate key:" + pr, false, pr},
      {"blank after the private colon", "k.txt", "public key:" + pub + "\nprivate key: " + pr, false, " " + pr},
      {"label in another case", "k.txt", "Public key:" + pub + "\nPrivate key:" + pr, false, ""},
      {"label not in column one", "k.txt", " public key:" + pub + "\n private key:" + pr, false, ""},
      {"another key's public key", "k.txt", "public key:" + g + "\nprivate key:" + pr, false, pr},
      {"not a key", "k.txt", "public key:" + pub + "\nprivate key:zz", false, "zz"},
      {"empty file", "k.txt", "", false, ""},
      // Key files are a few hundred bytes: one that is larger than 64 KiB is
      // refused unread, one of exactly 64 KiB is read.
      {"64 KiB", "k.txt", Padded("public key:" + pub + "\nprivate key:" + pr + "\n", 65536), true, pr},
      {"over 64 KiB", "k.txt", Padded("public key:" + pub + "\nprivate key:" + pr + "\n", 65537), false, ""},
  };
}

// Case names become gtest test names, which allow only letters, digits and underscores. Every
// other byte becomes '_', so "lone cr" gives "lone_cr".
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) out += std::isalnum(ch) ? static_cast<char>(ch) : '_';
  return out;
}
// Failure output shows the case by its name instead of gtest's byte dump of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << Printable(c.name); }

// Names each instance of a table after its case.
struct CaseName {
  // The name generator of every INSTANTIATE_TEST_SUITE_P in this file. Names must be unique within
  // a suite, so case names must still differ after Printable.
  template <typename TInfo>
  std::string operator()(const TInfo& info) const {
    return Printable(info.param.name);
  }
};

class KeyFileTable : public KeysTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(KeyFileTable, LoadsExactlyTheValidFiles) {
  const FileCase& c = GetParam();
  fs::create_directories(Keys());
  WriteWholeFile(Keys() + "/" + c.file, c.content);
  std::string pr, pub, addr;
  // pr is compared in both outcomes, because a refused file can still leave a private key in the
  // output.
  EXPECT_EQ(InitKeys(pr, pub, addr), c.loads);
  EXPECT_EQ(pr, c.prKey);
  if (c.loads) {
    // No new key; the file loaded is recorded as the node's own.
    EXPECT_EQ(Files(), (Strings{std::min<std::string>(c.file, kRecord), std::max<std::string>(c.file, kRecord)}));
    EXPECT_EQ(ReadWholeFile(Keys() + "/" + kRecord), c.file + "\n");
    // A loaded address is derived from the public key, not read from an "address:" line.
    EXPECT_EQ(addr, "0x" + pub.substr(90));
    EXPECT_EQ(ui->Take(), Strings{ReadMessage(addr)});
  } else {
    EXPECT_EQ(Files(), Strings{c.file});  // nothing new is made, nothing recorded
    EXPECT_EQ(addr, "");
    EXPECT_TRUE(ui->Take().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(KeyFiles, KeyFileTable, ::testing::ValuesIn(FileCases()), CaseName());

struct EntryCase {
  const char* name;
  // Creates the entry under test from the key folder path and the text of a valid key file.
  std::function<void(const std::string& keys, const std::string& valid)> make;
  bool makesNewKeys;  // otherwise: nothing is read and the result is false
};

// Entries that are not counted as key files (upper-case extension, hidden name, folder, other
// extension) lead to new keys. A link standing as a key file, whatever it points to, makes
// InitKeys return false without reading anything.
std::vector<EntryCase> EntryCases() {
  return {
      {"upper-case extension is not matched",
       [](const std::string& k, const std::string& v) { WriteWholeFile(k + "/k.TXT", v); }, true},
      {"hidden file is skipped", [](const std::string& k, const std::string& v) { WriteWholeFile(k + "/.k.txt", v); },
       true},
      {"folder is skipped", [](const std::string& k, const std::string&) { fs::create_directory(k + "/d.txt"); }, true},
      {"other extension", [](const std::string& k, const std::string& v) { WriteWholeFile(k + "/k.txt.bak", v); },
       true},
      {"link to a valid file is not read",
       [](const std::string& k, const std::string& v) {
         // The target lies outside the key folder, so only the link itself has a key file's name.
         WriteWholeFile(k + "/../valid", v);
         fs::create_symlink(k + "/../valid", k + "/k.txt");
       },
       false},
      {"link to a folder is not skipped",
       [](const std::string& k, const std::string&) {
         fs::create_directory(k + "/../sub");
         // d.txt is a link to a folder here. Unlike a real folder named d.txt, which is skipped,
         // it makes the start fail.
         fs::create_directory_symlink(k + "/../sub", k + "/d.txt");
       },
       false},
      {"dangling link", [](const std::string& k, const std::string&) { fs::create_symlink("/nowhere", k + "/k.txt"); },
       false},
  };
}

void PrintTo(const EntryCase& c, std::ostream* os) { *os << Printable(c.name); }

class KeyEntryTable : public KeysTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(KeyEntryTable, ChoosesTheEntryByTheRules) {
  const EntryCase& c = GetParam();
  fs::create_directories(Keys());
  // The valid key text passed to the callbacks that write a key file.
  c.make(Keys(), "public key:" + PubOf(kPr) + "\nprivate key:" + kPr + "\n");
  // Entries are counted before InitKeys, so the new-keys branch can check for exactly two more.
  const size_t before = Files().size();
  std::string pr, pub, addr;
  const bool result = InitKeys(pr, pub, addr);
  if (c.makesNewKeys) {
    EXPECT_TRUE(result);
    EXPECT_NE(pr, kPr);
    EXPECT_EQ(Files().size(), before + 2);  // the new key file and the record
    EXPECT_EQ(ReadWholeFile(Keys() + "/" + kRecord), addr + ".txt\n");
    EXPECT_EQ(ui->Take(), (Strings{kNoKeys, ReadMessage(addr)}));
  } else {
    EXPECT_FALSE(result);
    EXPECT_EQ(pr, "");
    EXPECT_EQ(pub, "");
    EXPECT_EQ(Files().size(), before);
    EXPECT_TRUE(ui->Take().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(KeyFolderEntries, KeyEntryTable, ::testing::ValuesIn(EntryCases()), CaseName());

// ------------------------------------------------------- the node's own key

struct KeyChoiceCase {
  const char* name;
  struct File {
    std::string name;
    int key;         // index into the keys of the test, or -1 for a broken file
    int64_t mtime;   // seconds since the epoch
    bool hidden;     // a leftover temporary file of a key write
  };
  std::vector<File> files;
  int loaded;  // the key that is loaded
};

// The modification time decides first and the name second. Broken files (key -1) and hidden
// leftovers are passed over even when they are older.
std::vector<KeyChoiceCase> KeyChoiceCases() {
  return {
      {"one file", {{"z.txt", 1, 1000, false}}, 1},
      {"oldest wins over the name", {{"a.txt", 0, 2000, false}, {"b.txt", 1, 1000, false}}, 1},
      {"oldest wins over a newer broken file", {{"a.txt", -1, 2000, false}, {"b.txt", 2, 1000, false}}, 2},
      {"same time: by name", {{"b.txt", 0, 1000, false}, {"a.txt", 1, 1000, false}, {"c.txt", 2, 1000, false}}, 1},
      {"a temporary file is never taken",
       {{".0x01.txt.Ab12Cd", -1, 10, true}, {".a.txt", -1, 10, true}, {"n.txt", 0, 1000, false}}, 0},
  };
}

void PrintTo(const KeyChoiceCase& c, std::ostream* os) { *os << Printable(c.name); }

class KeyChoiceTable : public KeysTest, public ::testing::WithParamInterface<KeyChoiceCase> {};

TEST_P(KeyChoiceTable, TheKeyFileChangedLongestAgoIsTheNodesKey) {
  const KeyChoiceCase& c = GetParam();
  // Index 0 is kPr; "01" and "02" are short private keys, which the loader accepts as the file
  // table shows.
  const std::string keys[] = {kPr, "01", "02"};
  fs::create_directories(Keys());
  for (const auto& f : c.files) {
    const std::string path = Keys() + "/" + f.name;
    // A broken file has no key lines at all, so it can never load.
    WriteWholeFile(path, f.key < 0 ? "seed phrase:a b" : "public key:" + PubOf(keys[f.key]) + "\nprivate key:" +
                                                             keys[f.key] + "\n");
    // Sets both the access and the modification time to the case's mtime, in whole seconds.
    const timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string pr, pub, addr;
  ASSERT_TRUE(InitKeys(pr, pub, addr));
  EXPECT_EQ(pr, keys[c.loaded]);
}

INSTANTIATE_TEST_SUITE_P(Choices, KeyChoiceTable, ::testing::ValuesIn(KeyChoiceCases()), CaseName());

// ------------------------------------------------- the record of the node's key

// A node folder after a first start (the node's key and its record) and two
// users' keys from "/keys/new", one of them named before the node's file, so
// that neither file times nor names single out the node's key.
class RecordTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    std::string pr, pub;
    // A first start makes the node's key file and the record; node receives its address.
    ASSERT_TRUE(InitKeys(pr, pub, node));
    // Back to the start directory, because InitKeys moved into the key folder.
    fs::current_path(savedCwd);
    std::string phrase, upr, upub, addr;
    // New keys until one sorts before the node's and one after: with n tries
    // a side stays empty in about 2 / (n + 1) of the runs (1 in 33 at 64).
    for (int i = 0; i < 4096 && (before.empty() || after.empty()); ++i) {
      // Every call adds a file. Addresses that land on a side already filled are deleted below.
      GenNewKeys(phrase, upr, upub, addr);
      (addr < node ? before : after) = addr;
    }
    // With 4096 tries an empty side is practically impossible; these asserts report it if it does
    // happen.
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    // Removes the extra user keys, so exactly four entries remain: the record, the node's file and
    // the two chosen files.
    for (const auto& name : Files())
      if (name != kRecord && name != node + ".txt" && name != before + ".txt" && name != after + ".txt")
        fs::remove(Keys() + "/" + name);
    // Drops the messages from SetUp, so each test sees only its own.
    ui->Take();
  }

  std::string Path(const std::string& address) const { return Keys() + "/" + address + ".txt"; }
  // AT_SYMLINK_NOFOLLOW sets the times of a link itself. Nanoseconds let cases order files within
  // one second.
  static void SetTime(const std::string& path, int64_t seconds, long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  // The address InitKeys loads, with its messages.
  std::string Loaded(Strings* messages = nullptr) {
    std::string pr, pub, addr;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(InitKeys(pr, pub, addr));
    // Restoring the directory after every load keeps the next load's starting point the same.
    fs::current_path(savedCwd);
    if (messages) *messages = ui->Take();
    return addr;
  }

  std::string node, before, after;  // addresses; a user's key named before and one after the node's
};

TEST_F(RecordTest, CopiesTouchesAndEditsNeverChangeTheNodesKey) {
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      // tar keeps whole seconds: files made in one second then differ by name only.
      {"tar copy, times to the second",
       [this] {
         // Every file gets the same second, so age no longer separates them, and before sorts
         // ahead of the node's name.
         for (const auto& name : Files()) SetTime(Keys() + "/" + name, 1700000000);
       }},
      // cp -r and rsync without -t give every file the time of its copy.
      {"copy without times, users' keys first",
       [this] {
         // Nanoseconds 1, 2 and 3 make both users' keys older than the node's key, which an age
         // rule alone would then pass over.
         SetTime(Path(before), 1700000000, 1);
         SetTime(Path(after), 1700000000, 2);
         SetTime(Path(node), 1700000000, 3);
       }},
      {"the node's key file touched", [this] { SetTime(Path(node), 1900000000); }},
      // An editor saves into a new file and renames it over the old one.
      {"the node's key file edited",
       [this] {
         // Removing and rewriting the file gives it a new inode and time, as an editor's rename
         // would.
         const std::string content = ReadWholeFile(Path(node));
         fs::remove(Path(node));
         WriteWholeFile(Path(node), content + "\n");
         SetTime(Path(node), 1900000000);
       }},
      {"another key file edited", [this] { WriteWholeFile(Path(before), ReadWholeFile(Path(before)) + "\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node's key made first, the users' keys later.
    SetTime(Path(node), 1000);
    SetTime(Path(before), 2000);
    SetTime(Path(after), 3000);
    // Only the record can keep the node's key here. Each case checks the loaded address, the
    // single read message, and that the record is not rewritten.
    c.change();
    Strings messages;
    EXPECT_EQ(Loaded(&messages), node);
    EXPECT_EQ(messages, Strings{ReadMessage(node)});
    EXPECT_EQ(ReadWholeFile(Keys() + "/" + kRecord), node + ".txt\n");
  }
}

TEST_F(RecordTest, TheWholeFolderCopiedKeepsTheNodesKey) {
  // The program folder copied as cp -r does it: new times in copy order.
  testing::TTempFolder copy;
  fs::copy(dir.Path(), copy.Path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // before becomes the oldest file in the copy, so only the copied record keeps the node's key.
  SetTime(copy.Path() + "keys/" + before + ".txt", 1000);
  // Points the program at the copy, so its keys folder and record are the ones read.
  SetProgramPath((copy.Path() + "kelto").c_str());
  EXPECT_EQ(Loaded(), node);
}

TEST_F(RecordTest, AFolderWithoutTheRecordChoosesOnceByAgeAndKeepsThatChoice) {
  // Without a record, the oldest key file (after, at 1000) is taken, and the record is written to
  // name it.
  fs::remove(Keys() + "/" + kRecord);
  SetTime(Path(before), 3000);
  SetTime(Path(node), 2000);
  SetTime(Path(after), 1000);
  Strings messages;
  EXPECT_EQ(Loaded(&messages), after);
  EXPECT_EQ(messages, Strings{ReadMessage(after)});  // quietly: as the node always chose
  EXPECT_EQ(ReadWholeFile(Keys() + "/" + kRecord), after + ".txt\n");
  // after is now the newest file, yet the recorded choice still holds.
  SetTime(Path(after), 4000);
  EXPECT_EQ(Loaded(), after);
}

TEST_F(RecordTest, AGoneOrInvalidRecordIsReportedAndTheOldRuleChoosesAgain) {
  const std::string recordPath = Keys() + "/" + kRecord;
  // The message a load sends for a record that does not name a key file.
  const std::string invalid = "\"" + recordPath + "\" does not name a key file; taking the key file changed longest ago";
  const auto missing = [&](const std::string& name) {
    return "The node's key file \"" + name + "\" named in \"" + recordPath +
           "\" is missing; taking the key file changed longest ago";
  };
  const auto now = [](const std::string& name) { return "The node's key file is now \"" + name + "\""; };
  const struct {
    const char* name;
    std::string record;
    std::string message;  // "" when the record holds
  } cases[] = {
      {"names a missing file", "gone.txt\n", missing("gone.txt")},
      {"names a folder", "d.txt\n", missing("d.txt")},
      {"empty", "", invalid},
      {"not a key file's name", "node.key\n", invalid},
      {"upper-case extension", before + ".TXT\n", invalid},
      {"hidden name", "." + before + ".txt\n", invalid},
      {"a path", "../keys/" + before + ".txt\n", invalid},
      {"two names", before + ".txt\n" + node + ".txt\n", invalid},
      {"too long", std::string(252, 'a') + ".txt\n", invalid},
      {"no line end", before + ".txt", ""},
      {"CR LF", before + ".txt\r\n", ""},
  };
  // A folder named d.txt, used by the "names a folder" case; it stays for the whole loop.
  fs::create_directory(Keys() + "/d.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(recordPath, c.record);
    SetTime(Path(before), 3000);
    SetTime(Path(node), 2000);
    SetTime(Path(after), 1000);
    Strings messages;
    // A record naming an existing key file holds even without a final line feed or with CR LF. It
    // is left unchanged, so before loads although after is the oldest.
    if (c.message.empty()) {
      // An operator's own record, as an editor leaves it, holds as it is.
      EXPECT_EQ(Loaded(&messages), before);
      EXPECT_EQ(messages, Strings{ReadMessage(before)});
      EXPECT_EQ(ReadWholeFile(recordPath), c.record);
    } else {
      // Otherwise the oldest file, after at 1000, is taken, the three messages arrive in order,
      // and the record is rewritten with a line feed.
      EXPECT_EQ(Loaded(&messages), after);
      EXPECT_EQ(messages, (Strings{c.message, now(after + ".txt"), ReadMessage(after)}));
      EXPECT_EQ(ReadWholeFile(recordPath), after + ".txt\n");
    }
  }
}

TEST_F(RecordTest, NewKeysOnlyWhenNoKeyFileIsLeft) {
  const std::string recordPath = Keys() + "/" + kRecord;
  // With every key file gone, the missing-file message comes first; then new keys are made and
  // recorded.
  fs::remove(Path(node));
  fs::remove(Path(before));
  fs::remove(Path(after));
  Strings messages;
  const std::string made = Loaded(&messages);
  EXPECT_NE(made, node);
  EXPECT_EQ(messages, (Strings{"The node's key file \"" + node + ".txt\" named in \"" + recordPath +
                                   "\" is missing; taking the key file changed longest ago",
                               kNoKeys, "The node's key file is now \"" + made + ".txt\"", ReadMessage(made)}));
  EXPECT_EQ(ReadWholeFile(recordPath), made + ".txt\n");
  // Only the new key file and the rewritten record remain.
  EXPECT_EQ(Files(), (Strings{made + ".txt", kRecord}));
}

TEST_F(RecordTest, ABrokenRecordedKeyFileFailsTheStartInsteadOfChangingTheKey) {
  const std::string recordPath = Keys() + "/" + kRecord;
  // The recorded file is broken. InitKeys returns false instead of falling back to another key
  // file.
  WriteWholeFile(Path(node), "private key:zz\npublic key:yy\n");
  std::string pr, pub, addr;
  EXPECT_FALSE(InitKeys(pr, pub, addr));
  EXPECT_TRUE(ui->Take().empty());
  // The record still names the broken file; it is not rewritten.
  EXPECT_EQ(ReadWholeFile(recordPath), node + ".txt\n");

  // A link is not read, as in a folder without the record.
  fs::remove(Path(node));
  // A link with the recorded file's name fails the same way, although it points to a valid key
  // file.
  fs::create_symlink(Path(before), Path(node));
  EXPECT_FALSE(InitKeys(pr, pub, addr));
  EXPECT_EQ(ReadWholeFile(recordPath), node + ".txt\n");

  // Something that is no regular file in the record's place stops the start by name.
  fs::remove(recordPath);
  // A FIFO is neither a regular file nor a folder. The start must stop with an error that names
  // the record path.
  ASSERT_EQ(mkfifo(recordPath.c_str(), 0600), 0);
  try {
    InitKeys(pr, pub, addr);
    ADD_FAILURE() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + recordPath + "\". Not a regular file");
  }
  EXPECT_TRUE(ui->Take().empty());
}

TEST_F(KeysTest, AKeyFileThatIsNoRegularFileIsRefusedByName) {
  fs::create_directories(Keys());
  // A FIFO with a key file's name raises EFOpenError naming the path; it is neither read nor
  // skipped.
  ASSERT_EQ(mkfifo((Keys() + "/k.txt").c_str(), 0600), 0);
  std::string pr, pub, addr;
  try {
    InitKeys(pr, pub, addr);
    ADD_FAILURE() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + Keys() + "/k.txt\". Not a regular file");
  }
  // Nor is one written through such a name.
  const std::string pub0 = PubOf(kPr);
  // The save target keys_<public key>.txt as a FIFO makes the appending save raise as well.
  ASSERT_EQ(mkfifo((Keys() + "/keys_" + pub0 + ".txt").c_str(), 0600), 0);
  EXPECT_THROW(TrySaveKeysToFile(kPr), EFOpenError);
}

TEST_F(KeysTest, WorksWithoutAConsole) {
  // With no UI, the messages have nowhere to go, yet a first start still makes the key file and
  // the record.
  SetUI(nullptr);
  std::string pr, pub, addr;
  EXPECT_TRUE(InitKeys(pr, pub, addr));
  EXPECT_EQ(Files(), (Strings{addr + ".txt", kRecord}));
}

// ------------------------------------------------------------ DoRecoverKeys

struct PhraseCountCase {
  const char* name;
  std::string phrase;
  bool valid;
};

void PrintTo(const PhraseCountCase& c, std::ostream* os) { *os << Printable(c.name); }

class RecoverTable : public KeysTest, public ::testing::WithParamInterface<PhraseCountCase> {};

TEST_P(RecoverTable, NeedsExactlyTwelveBlankSeparatedParts) {
  const PhraseCountCase& c = GetParam();
  // The outputs start as "old", so the failure branch can see that they are cleared.
  std::string pub = "old", pr = "old", addr = "old";
  if (c.valid) {
    EXPECT_EQ(DoRecoverKeys(c.phrase, pub, pr, addr), "");
    const ref::PhraseKey k = ref::DerivePhrase(c.phrase);  // the text unchanged
    EXPECT_EQ(pr, ref::ToLowerHex(k.priv));
    EXPECT_EQ(pub, ref::ToLowerHex(k.pub));
    EXPECT_EQ(addr, "0x" + pub.substr(90));
  } else {
    try {
      DoRecoverKeys(c.phrase, pub, pr, addr);
      ADD_FAILURE() << "no error";
    } catch (const EValidError& e) {
      EXPECT_EQ(e.Message(), "incorrect seed phrase");
    }
    EXPECT_EQ(pub, "");
    EXPECT_EQ(pr, "");
    EXPECT_EQ(addr, "");
  }
  // Recovery only computes keys; the key folder never appears.
  EXPECT_FALSE(fs::exists(Keys()));  // nothing is written
}

// Twelve words, the base of several cases below.
const std::string k12 = "abandon ability able about above absent absorb abstract absurd abuse access accident";

// Only the count of parts split on single blanks is checked. Words need not come from any list,
// case and non-ASCII bytes are accepted, and empty parts count.
INSTANTIATE_TEST_SUITE_P(
    SeedPhraseWords, RecoverTable,
    ::testing::Values(PhraseCountCase{"twelve", k12, true},
                      PhraseCountCase{"twelve of anything", "A b C d e f g h i j k \xC3\xA9", true},
                      PhraseCountCase{"eleven empty parts and one", "           x", true},
                      PhraseCountCase{"eleven words", k12.substr(0, k12.rfind(' ')), false},
                      PhraseCountCase{"thirteen words", k12 + " zoo", false},
                      // Empty parts count: eleven words with one double blank make twelve parts.
                      PhraseCountCase{"eleven words and a double blank",
                                      "abandon  ability able about above absent absorb abstract absurd abuse access",
                                      true},
                      PhraseCountCase{"double blank with 12 words",
                                      "abandon  ability able about above absent absorb abstract absurd abuse access "
                                      "accident",
                                      false},
                      PhraseCountCase{"leading blank", " " + k12, false},
                      PhraseCountCase{"trailing blank", k12 + " ", false},
                      PhraseCountCase{"tabs are no separators", "a\tb c d e f g h i j k l", false},
                      PhraseCountCase{"empty", "", false}),
    CaseName());

// Pinned outputs for k12; any change in the derivation changes them.
TEST_F(KeysTest, RecoveringThePinnedPhraseGivesThePinnedKeys) {
  std::string pub, pr, addr;
  DoRecoverKeys(k12, pub, pr, addr);
  EXPECT_EQ(pr, "68c6ab3eba220da70c0fc012ba5f1b6107a8b5a24a4a7b7354984d6e7aa2137b");
  EXPECT_EQ(addr, "0x7e9dae211425882f5dea7e89bfd17a6101537abf");
}

// ------------------------------------------------------------ TrySaveKeysToFile

TEST_F(KeysTest, SavingAKeyAppendsItsTwoLines) {
  // Invalid keys are refused before any folder is made: non-hex text, an empty string, and
  // ref::kOrderHex.
  EXPECT_FALSE(TrySaveKeysToFile("zz"));
  EXPECT_FALSE(TrySaveKeysToFile(""));
  EXPECT_FALSE(TrySaveKeysToFile(ref::kOrderHex));
  EXPECT_FALSE(fs::exists(Keys()));

  const std::string up = UpperCase(kPr);
  const std::string pub = PubOf(kPr);
  // The upper-case and lower-case forms of one key go to one file named by the public key. Both
  // pairs are appended in call order, each with its own spelling.
  ASSERT_TRUE(TrySaveKeysToFile(up));
  ASSERT_TRUE(TrySaveKeysToFile(kPr));
  EXPECT_EQ(Files(), Strings{"keys_" + pub + ".txt"});
  EXPECT_EQ(ReadWholeFile(Keys() + "/keys_" + pub + ".txt"),
            "public key:" + pub + "\nprivate key:" + up + "\npublic key:" + pub + "\nprivate key:" + kPr + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((Keys() + "/keys_" + pub + ".txt").c_str(), &st), 0);
  // Appending leaves the file's mode at 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// ------------------------------------------------------------ through the core

class CoreKeysTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    // InitNetData runs only once per process, when Nodes is still null; later tests reuse it.
    if (Nodes == nullptr) InitNetData();
    // A core listening on a free local port, with no peer nodes and the HTTP server off.
    WriteWholeFile(dir.Path() + "settings.ini",
                   "[connections]\nlisten_to=127.0.0.1:0\nnodes=[]\n\n[http]\nenabled=False\nport=0\n");
  }
};

TEST_F(CoreKeysTest, RunLoadsOrMakesTheNodesKeysAndRefusesABadFile) {
  std::string address;
  {
    // The first core makes the keys. The block scope destroys it before the next core is built.
    TAppCore core;
    core.Run();
    address = core.GetAddress();
    EXPECT_EQ(ui->Take(), (Strings{kNoKeys, ReadMessage(address)}));
    EXPECT_EQ(core.GetPubKey(), PubOf(core.GetPrKey()));
    core.Stop();
  }
  // Back to the start directory, since loading the keys left the working directory in the key
  // folder.
  fs::current_path(savedCwd);
  {
    TAppCore core;
    core.Run();
    EXPECT_EQ(core.GetAddress(), address);
    EXPECT_EQ(ui->Take(), Strings{ReadMessage(address)});
    // The operations of the HTTP API leave the node's own keys alone.
    std::string phrase, pr, pub, addr;
    // GenNewKeys through the core writes a file for another address but leaves the core's own
    // address as it was.
    core.GenNewKeys(phrase, pr, pub, addr);
    EXPECT_NE(addr, address);
    EXPECT_EQ(core.GetAddress(), address);
    std::string rPub, rPr, rAddr;
    EXPECT_EQ(core.DoRecoverKeys(phrase, rPub, rPr, rAddr), "");
    EXPECT_EQ(rAddr, addr);
    // A trailing blank makes thirteen parts, which recovery through the core refuses too.
    EXPECT_THROW(core.DoRecoverKeys(phrase + " ", rPub, rPr, rAddr), EValidError);
    EXPECT_TRUE(core.TrySaveKeysToFile(pr));
    // A "0x" prefix makes the key text invalid for the save.
    EXPECT_FALSE(core.TrySaveKeysToFile("0x" + pr));
    core.Stop();
  }
  // A folder whose only key file is invalid.
  fs::current_path(savedCwd);
  // Empties the key folder; with the record gone, bad.txt is the only file left to choose.
  fs::remove_all(Keys());
  fs::create_directories(Keys());
  WriteWholeFile(Keys() + "/bad.txt", "public key:04\nprivate key:01\n");
  {
    TAppCore core;
    try {
      // Run raises the general message when the only key file fails to load, and sends no UI
      // message.
      core.Run();
      ADD_FAILURE() << "Run did not fail";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Failed to read keys from file or it is invalid");
    }
    EXPECT_TRUE(ui->Take().empty());
  }
}

}  // namespace
}  // namespace kelto
