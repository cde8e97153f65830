// The updater mode of the real executable, "kelto update <program> <package>":
// it puts the package over the program and becomes the program, started with
// "updated", in the same process. The stand-in program (the probe) reports how
// it was started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"
#include "TempFolder.h"
#include "Update/UpdateTestKit.h"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

const char kOldProgram[] = "#!/bin/sh\necho old program\n";

// The environment the runs below start with: this process's own.
std::string EnvironmentSize() {
  size_t n = 0;
  for (char** e = environ; *e; ++e) ++n;
  return std::to_string(n);
}

void ExpectCleanStart(const TProbeRecord& ARecord, int APid, const std::vector<std::string>& AArgs) {
  EXPECT_TRUE(ARecord.Complete);
  EXPECT_EQ(ARecord.Pid, APid);
  EXPECT_EQ(ARecord.Args, AArgs);
  // The environment is passed on whole.
  EXPECT_EQ(ARecord.Env, EnvironmentSize());
  EXPECT_EQ(ARecord.Fds, " 0 1 2");
  EXPECT_EQ(ARecord.SigBlk, "0000000000000000");
}

int ModeOf(const std::string& APath) {
  struct stat st {};
  return stat(APath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class UpdaterMode : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED_PRIVATE_NETWORK(FNetwork.Available());
    fs::create_directories(FTmp.Path() + "bin");
    FNode = FTmp.Path() + "bin/kelto";
    fs::create_symlink(KELTO_BINARY, FNode);
    FDir = FTmp.Path() + "app dir";  // a blank in the path
    fs::create_directories(FDir);
    FProgram = FDir + "/prog";
    WriteWholeFile(FProgram, kOldProgram);
    chmod(FProgram.c_str(), 0750);
    FProbe = ReadWholeFile(KELTO_UPDATE_PROBE);
  }

  // Starts the updater mode in the test's own network.
  std::unique_ptr<NodeProcess> Run(const std::vector<std::string>& AArgs) {
    auto run = std::make_unique<NodeProcess>(FNode, AArgs, FTmp.Path(), "", &FNetwork);
    run->CloseStdin();
    return run;
  }

  // A failed update starts the old program again, unchanged, with "updated".
  void ExpectOldProgramStarted(NodeProcess& ARun) {
    EXPECT_EQ(ARun.Wait(), 0) << ARun.Errors();
    EXPECT_EQ(ARun.Output(), "old program\n");
    EXPECT_EQ(ARun.Errors().rfind("Update failed: ", 0), 0u) << ARun.Errors();
    EXPECT_EQ(ReadWholeFile(FProgram), kOldProgram);
    EXPECT_EQ(ModeOf(FProgram), 0750);
  }

  TPrivateNetwork FNetwork;
  TTempFolder FTmp;
  std::string FNode, FDir, FProgram, FProbe;
};

TEST_F(UpdaterMode, PutsThePackageOverTheProgramAndBecomesIt) {
  const std::string packages[] = {"pkg.zip", "PKG.ZIP", "pkg"};
  for (const auto& name : packages) {
    SCOPED_TRACE(name);
    WriteWholeFile(FProgram, kOldProgram);
    chmod(FProgram.c_str(), 0750);
    fs::remove_all(FDir + "/sub");
    const std::string package = FTmp.Path() + name;
    if (name == "pkg")
      WriteWholeFile(package, FProbe);
    else
      MakeZip(package, {{"sub/", ""}, {"prog", FProbe}, {"sub/extra.txt", "extra"}});

    auto run = Run({"update", FProgram, package});
    EXPECT_EQ(run->Wait(), 0) << run->Errors();
    ExpectCleanStart(ReadProbe(run->Output()), run->Pid(), {FProgram, "updated"});
    EXPECT_EQ(ReadWholeFile(FProgram), FProbe);
    EXPECT_EQ(ModeOf(FProgram), 0750);
    EXPECT_EQ(fs::exists(FDir + "/sub/extra.txt"), name != "pkg");
    // Only the new program and what the package brought: no temporary files.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(FDir)) files += e.is_regular_file();
    EXPECT_EQ(files, name == "pkg" ? 1u : 2u);
  }
  // No chain, key, settings or log file beside the executable that did the
  // work, nor in the folder it ran in.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(FTmp.Path()))
    if (e.path().string().rfind(FDir + "/", 0) != 0)
      names.push_back(e.path().lexically_relative(FTmp.Path()).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"PKG.ZIP", "app dir", "bin", "bin/kelto", "pkg", "pkg.zip"}));
}

TEST_F(UpdaterMode, MakesNoFileWhereAnotherUsersChainFileWouldBlockIt) {
  // A folder named like a chain file beside the executable once made every
  // update fail.
  fs::create_directories(FTmp.Path() + "bin/txn.db");
  const std::string package = FTmp.Path() + "pkg";
  WriteWholeFile(package, FProbe);
  auto run = Run({"update", FProgram, package});
  EXPECT_EQ(run->Wait(), 0) << run->Errors();
  ExpectCleanStart(ReadProbe(run->Output()), run->Pid(), {FProgram, "updated"});
}

TEST_F(UpdaterMode, RefusesUnsafeOrIncompleteArchivesBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::vector<TZipEntry> entries;
  };
  const std::vector<Case> cases = {
      {"ParentFolder", {{"../evil", "x"}, {"prog", "new"}}},
      {"Absolute", {{"prog", "new"}, {"/tmp/kelto-absolute-evil", "x"}}},
      {"Backslash", {{"..\\evil", "x"}, {"prog", "new"}}},
      {"Link", {{"link", "/etc/passwd", true}, {"prog", "new"}}},
      {"ProgramAsLink", {{"prog", "/bin/sh", true}}},
      {"NoProgram", {{"other", "x"}}},
      {"ProgramInAFolder", {{"sub/prog", "new"}}},
      {"ProgramInAnotherCase", {{"PROG", "new"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = FTmp.Path() + "pkg.zip";
    MakeZip(package, c.entries);
    auto run = Run({"update", FProgram, package});
    ExpectOldProgramStarted(*run);
    EXPECT_FALSE(fs::exists(FTmp.Path() + "evil"));
    EXPECT_FALSE(fs::exists("/tmp/kelto-absolute-evil"));
    size_t entries = 0;
    for (auto it = fs::directory_iterator(FDir); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

TEST_F(UpdaterMode, AnEntryThatFailsItsChecksumIsNeverPutInPlace) {
  for (const bool programEntry : {true, false}) {
    SCOPED_TRACE(programEntry ? "program" : "other file");
    const std::string package = FTmp.Path() + "pkg.zip";
    const std::string extra(5000, 'e');
    const std::string damaged = programEntry ? FProbe : extra;
    MakeZip(package, {{"extra.txt", extra, false, !programEntry}, {"prog", FProbe, false, programEntry}});
    // Flip one byte in the middle of the stored entry: libzip hands out all of
    // its bytes before it reports the checksum.
    std::string bytes = ReadWholeFile(package);
    const size_t at = bytes.find(damaged);
    ASSERT_NE(at, std::string::npos);
    bytes[at + damaged.size() / 2] ^= 0x55;
    WriteWholeFile(package, bytes);

    auto run = Run({"update", FProgram, package});
    ExpectOldProgramStarted(*run);
    EXPECT_NE(run->Errors().find("CRC error"), std::string::npos) << run->Errors();
    // The damaged file is nowhere, not even under a temporary name.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(FDir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, programEntry ? (std::vector<std::string>{"extra.txt", "prog"}) : std::vector<std::string>{"prog"});
    fs::remove(FDir + "/extra.txt");
  }
}

TEST_F(UpdaterMode, AnArchiveStatingMoreThan512MiBUnpackedIsRefusedBeforeAnythingIsWritten) {
  const std::string package = FTmp.Path() + "pkg.zip";
  MakeZip(package, {{"extra.txt", "small", false, true}, {"prog", "new", false, true}});
  // The directory and the local header of the extra entry claim 600 MiB.
  std::string bytes = ReadWholeFile(package);
  const uint32_t claimed = 600u << 20;
  for (const auto& [signature, offset] : {std::pair{std::string("PK\x01\x02", 4), 24}, {std::string("PK\x03\x04", 4), 22}}) {
    const size_t at = bytes.find(signature);
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 4; ++i) bytes[at + offset + i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
  }
  WriteWholeFile(package, bytes);
  auto run = Run({"update", FProgram, package});
  ExpectOldProgramStarted(*run);
  EXPECT_NE(run->Errors().find("512 MiB"), std::string::npos) << run->Errors();
  EXPECT_FALSE(fs::exists(FDir + "/extra.txt"));
}

TEST_F(UpdaterMode, FailuresEndWithTheirStatus) {
  // No program file: nothing to replace.
  {
    const std::string package = FTmp.Path() + "pkg";
    WriteWholeFile(package, FProbe);
    auto run = Run({"update", FDir + "/missing", package});
    EXPECT_EQ(run->Wait(), 217);
    EXPECT_NE(run->Errors().find("missing"), std::string::npos) << run->Errors();
    EXPECT_FALSE(fs::exists(FDir + "/missing"));
  }
  // The new program cannot be started: the program file is already replaced,
  // and the failure must show.
  {
    const std::string package = FTmp.Path() + "pkg";
    WriteWholeFile(package, "no program at all\n");
    auto run = Run({"update", FProgram, package});
    EXPECT_EQ(run->Wait(), 1);
    EXPECT_EQ(run->Errors(), "Failed to start " + FProgram + ": Exec format error\n");
    EXPECT_EQ(ReadWholeFile(FProgram), "no program at all\n");
    EXPECT_EQ(ModeOf(FProgram), 0750);
  }
}

TEST_F(UpdaterMode, AProgramPathThatCannotBeReplacedFailsAfterASecondTry) {
  const std::string folder = FDir + "/prog.d";
  fs::create_directories(folder);
  const std::string package = FTmp.Path() + "pkg";
  WriteWholeFile(package, FProbe);
  const auto start = std::chrono::steady_clock::now();
  auto run = Run({"update", folder, package});
  EXPECT_EQ(run->Wait(), 217);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(UpdaterMode, OnlyTheExactWordStartsIt) {
  WriteWholeFile(FTmp.Path() + "bin/settings.ini", QuietSettings());
  NodeProcess run(FNode, {"Update", FProgram, FTmp.Path() + "pkg.zip"}, FTmp.Path(), "", &FNetwork);
  ASSERT_TRUE(run.WaitForLine("Lite node is running. Press Ctrl-C to stop.")) << run.Output() << run.Errors();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(ReadWholeFile(FProgram), kOldProgram);
}

}  // namespace
}  // namespace kelto::testing
