// The node server under peers' load, through the real accept, challenge and
// request path over loopback:
//   - Validation: 8 accepted peers (as archivers would be) ask for the
//     validation of one signed transfer (code 101), each as fast as its
//     answers come back; answers per second across the 8. The handler runs
//     what the core's validation runs (the sender's signature checked, the
//     node's account id looked up in "address.db", the signature made with
//     the node's key) on the server's task pool, and the node writes its
//     traffic lines to its log as in service.
//   - The bound: one signature check plus one signature per answer with the
//     node's key routines, back to back on one thread. The key routines share
//     one process-wide lock, so no number of threads answers faster than that.
//   - The handler alone, called on one thread without the network: what the
//     validation itself costs.
// "address.db" holds 16, 100 000 or 1 000 000 accounts (the benchmark's
// argument), the node's own account last, so an operator whose account
// joined late meets exactly this. The three files are made once per run in
// the temporary folder (the largest is 64 MB) and hard-linked into place
// before each benchmark, then indexed in memory as the node's start does,
// before anything is timed; the folder is removed at the end.
// Validation, bound and handler alternate in rounds within one run:
//   bench_validation --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                    --benchmark_report_aggregates_only=true
// At the end it prints the medians and their ratio to the bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchKit.h"
#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainAddressIndex.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"
#include "Core/AppIntf.h"
#include "Crypto/Crypto.h"
#include "Net/NetCommandHandler.h"
#include "Net/NetFrame.h"
#include "Net/NetServer.h"
#include "Net/TestPeer.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"
#include "Web/FakeAppCore.h"

namespace kelto {
namespace {

using testing::TTestKey;
using testing::TTestPeer;

constexpr int kAskers = 8;
// Accounts in "address.db", the node's own the last of them.
constexpr std::array<int64_t, 3> kAccountCounts{16, 100000, 1000000};

const std::string kNodePrKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
const std::string kSenderPrKey = "c4a1f0e2d3b4a59687786950413223140516273849a5b6c7d8e9fa0b1c2d3e4f";

void Need(bool AOk, const char* AWhat) {
  if (!AOk) throw std::runtime_error(AWhat);
}

TBytes PublicKeyOf(const std::string& APrKey) {
  TBytes pub;
  Need(RestorePublicKeyBytes(HexToBytes(APrKey), pub), "public key");
  return pub;
}

// The node's key texts and the core's own validation: the sender's signature
// checked, then the validation made with the node's key texts as loaded (the
// same calls as the node's core).
class TValidatingCore : public TFakeAppCore {
 public:
  using TFakeAppCore::DoValidation;
  std::string GetPrKey() override { return kNodePrKey; }
  std::string GetPubKey() override { return FPubKey; }
  bool DoValidation(const TMemBlock<TTxn>& ATxn, TMemBlock<TValidation>& ASign) override {
    if (!ATxn.Data.isSigned()) return false;
    ASign = ATxn.Data.GetValidation(THashBlock::FromHex(GetPrKey()), TPublicKeyBlock::FromHex(GetPubKey()));
    return true;
  }

 private:
  const std::string FPubKey = LowerCase(BytesToHex(PublicKeyOf(kNodePrKey)));
};

// An "address.db" image of ACount accounts whose last is the node's, in the
// folder beside the chain files; the others have addresses of their own.
std::string MakeAccountsFile(const std::string& AFolder, int64_t ACount) {
  const std::string path = AFolder + "accounts-" + std::to_string(ACount) + ".db";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  TMemBlock<TAccount> account;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t i = 0; i + 1 < ACount; ++i) {
    account.Data.TxId = uint64_t(i);
    for (size_t k = 0; k < account.Data.Address.Data.size(); k += 8) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t w = x ^ (x >> 29);
      std::memcpy(account.Data.Address.Data.data() + k, &w, std::min<size_t>(8, account.Data.Address.Data.size() - k));
    }
    out.write(reinterpret_cast<const char*>(account.Image()), std::streamsize(sizeof(TAccount)));
  }
  account.Data.TxId = uint64_t(ACount - 1);
  account.Data.Address = TPubKeyToAddress::Address(TPublicKeyBlock::FromBytes(PublicKeyOf(kNodePrKey)));
  out.write(reinterpret_cast<const char*>(account.Image()), std::streamsize(sizeof(TAccount)));
  Need(bool(out.flush()), "accounts file");
  return path;
}

// Chain files, the core, the log, one signed transfer, and the account files.
struct TNode {
  TNode() {
    SetProgramPath((Folder.Path() + "kelto").c_str());
    InitCrypto();
    InitChainData();
    for (const int64_t count : kAccountCounts) AccountFiles[count] = MakeAccountsFile(Folder.Path(), count);
    UseAccounts(kAccountCounts.front());
    SetAppCore(std::make_shared<TValidatingCore>());
    const auto from = TPubKeyToAddress::Address(TPublicKeyBlock::FromBytes(PublicKeyOf(kSenderPrKey)));
    Transfer = CreateTx(from, TAddressBlock::FromHex("0x00112233445566778899AABBCCDDEEFF00112233"), 5, 1, txSend,
                        0, THashBlock::FromHex(kSenderPrKey), true);
  }
  // Puts the file of ACount accounts in place of "address.db" in one rename
  // (a hard link of it first, so the made file stays for the next time) and
  // indexes it, as the node does at its start.
  void UseAccounts(int64_t ACount) {
    if (Installed == ACount) return;
    const std::string link = Folder.Path() + "address.db.next";
    std::remove(link.c_str());
    Need(::link(AccountFiles.at(ACount).c_str(), link.c_str()) == 0, "link");
    Need(std::rename(link.c_str(), TAccount::Filename.c_str()) == 0, "rename");
    Need(TAccount::NextId() == uint64_t(ACount), "accounts in place");
    // As the node's start does: the look-ups timed find the index built.
    AccountIndexBuild(TAccount::Filename);
    Installed = ACount;
  }
  testing::TTempFolder Folder;
  testing::TLogCapture Log;
  std::map<int64_t, std::string> AccountFiles;
  int64_t Installed = -1;
  TMemBlock<TTxn> Transfer;
};

TNode& Node() {
  static TNode node;
  return node;
}

// A started server with peers that passed its challenge.
struct TServedPeers {
  explicit TServedPeers(int ACount) : Server(Runtime, &TCommandHandler::ProcessCommand) {
    Server.Start("127.0.0.1", 0);
    for (int i = 0; i < ACount; ++i) Peers.push_back(Accept(TTestKey("asker " + std::to_string(i))));
  }
  std::unique_ptr<TTestPeer> Accept(const TTestKey& AKey) {
    auto peer = TTestPeer::Connect(Server.BoundPort());
    peer->AnswerChallenge(AKey);
    Need(peer->ReadExact(1) == TBytes{38}, "not accepted");
    return peer;
  }
  TNetRuntime Runtime;
  TNodeServer Server;
  std::vector<std::unique_ptr<TTestPeer>> Peers;
};

TServedPeers& Askers() {
  static TServedPeers askers(kAskers);
  return askers;
}

// One request and its answer; false unless the answer is a validation record.
bool AskValidation(TTestPeer& APeer, int64_t AID, const TBytes& ATxn) {
  APeer.SendFrame(ValidateTxn, AID, ATxn);
  const testing::TPeerFrame answer = APeer.ReadFrame();
  return !answer.OneByte && answer.Code == LoggedResponse && answer.ID == AID &&
         answer.Payload.size() == sizeof(TValidation);
}

// ---------------------------------------------------------------- validation

// range(0): the accounts in "address.db".
void BM_ServerValidation(benchmark::State& state) {
  // The other threads start their loop only when this one has reached its own.
  if (state.thread_index() == 0) Node().UseAccounts(state.range(0));
  TTestPeer& peer = *Askers().Peers[size_t(state.thread_index())];
  const TBytes txn = Node().Transfer.ToBytes();
  int64_t id = int64_t(state.thread_index()) << 40;
  for (auto _ : state)
    if (!AskValidation(peer, ++id, txn)) state.SkipWithError("not a validation");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerValidation)
    ->ArgName("accounts")
    ->Arg(kAccountCounts[0])
    ->Arg(kAccountCounts[1])
    ->Arg(kAccountCounts[2])
    ->Threads(kAskers)
    ->UseRealTime();

void BM_CryptoBound(benchmark::State& state) {
  const TTxn& txn = Node().Transfer.Data;
  const TBytes signedPart = txn.BytesToSign(), sign = txn.SenderSign.ToBytes(),
               pub = txn.SenderPubKey.ToBytes(), key = HexToBytes(kNodePrKey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ECDSACheckBytesSign(signedPart, sign, pub));
    benchmark::DoNotOptimize(ECDSASignBytes(signedPart, key));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CryptoBound)->UseRealTime();

// The handler alone, called directly on this thread: the work of one answer
// without the network.
void BM_HandlerAlone(benchmark::State& state) {
  Node().UseAccounts(state.range(0));
  TResponseData request;
  request.RequestData.Code = ValidateTxn;
  request.Data = Node().Transfer.ToBytes();
  for (auto _ : state)
    if (TCommandHandler::ProcessCommand(request, nullptr).size() != sizeof(TValidation))
      state.SkipWithError("not a validation");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerAlone)
    ->ArgName("accounts")
    ->Arg(kAccountCounts[0])
    ->Arg(kAccountCounts[1])
    ->Arg(kAccountCounts[2])
    ->UseRealTime();

// The console output, plus the median rate of each benchmark for the summary.
class TRecorder : public bench::TRecordingReporter {
 public:
  void Record(const Run& r) override {
    const auto rate = r.counters.find("items_per_second");
    if (rate == r.counters.end() || !Representative(r)) return;
    Rates[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = rate->second.value;
  }
  std::map<std::string, double> Rates;
};

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  // The answer is the node's validation, with its id the last account's,
  // before anything is timed.
  for (const int64_t count : kAccountCounts) {
    Node().UseAccounts(count);
    const TTxn& txn = Node().Transfer.Data;
    TTestPeer& peer = *Askers().Peers.front();
    peer.SendFrame(ValidateTxn, 1, Node().Transfer.ToBytes());
    const testing::TPeerFrame answer = peer.ReadFrame();
    Need(answer.Code == LoggedResponse && answer.Payload.size() == sizeof(TValidation), "no validation");
    const TValidation v = TMemBlock<TValidation>::FromBytes(answer.Payload).Data;
    Need(v.SignerPubKey.ToBytes() == PublicKeyOf(kNodePrKey), "signer key");
    Need(v.SignerId == uint64_t(count - 1), "signer id");
    Need(ECDSACheckBytesSign(txn.BytesToSign(), v.Sign.ToBytes(), PublicKeyOf(kNodePrKey)), "signature");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  const double bound = rec.Rates["BM_CryptoBound"];
  if (bound > 0) {
    std::printf("\n%-58s %9.0f/s\n", "bound: one verify + one sign", bound);
    for (const int64_t count : kAccountCounts) {
      const std::string accounts = std::to_string(count) + " accounts";
      const double alone = rec.Rates["BM_HandlerAlone/accounts:" + std::to_string(count)];
      const double served = rec.Rates["BM_ServerValidation/accounts:" + std::to_string(count)];
      if (alone > 0)
        std::printf("%-58s %9.1f/s  %.4f of the bound\n", ("handler alone, one thread, " + accounts).c_str(), alone,
                    alone / bound);
      if (served > 0)
        std::printf("%-58s %9.1f/s  %.4f of the bound\n",
                    ("answered by the server, " + std::to_string(kAskers) + " peers, " + accounts).c_str(), served,
                    served / bound);
    }
  }
  return 0;
}
