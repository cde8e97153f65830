// The answers to peers' requests: signatures checked by OpenSSL, record ranges
// read from chain files in a folder of their own, and every kind of failure
// turned into the error answer.
#include "Net/NetCommandHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainReward.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "Blockchain/BlockchainValidation.h"
#include "Core/AppExceptions.h"
#include "Core/AppIntf.h"
#include "Crypto/Crypto.h"
#include "Crypto/OpenSslRef.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"
#include "Web/FakeAppCore.h"

namespace kelto {
namespace {

namespace ref = testing::ref;
using testing::ReadWholeFile;
using testing::WriteWholeFile;

const std::string kNodePrKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";
const std::string kSenderPrKey = "c4a1f0e2d3b4a59687786950413223140516273849a5b6c7d8e9fa0b1c2d3e4f";

// The node's key pair as OpenSSL computes it; the core holds the texts in lower case.
const TBytes kNodePub = ref::PublicKey(ref::FromHex(kNodePrKey));
const TBytes kSenderPub = ref::PublicKey(ref::FromHex(kSenderPrKey));

// The node's key texts, a validation like the real core's, and a failure that
// can be injected into any of these calls.
class TNodeCore : public TFakeAppCore {
 public:
  using TFakeAppCore::DoValidation;
  // The injected failure runs before the key text is returned, so a throwing Failure makes every
  // key read fail, and a counting one records how many reads a request makes.
  std::string GetPrKey() override {
    Fail();
    return PrKey;
  }
  std::string GetPubKey() override {
    Fail();
    return PubKey;
  }
  // Fails first, like the key getters; an unsigned transfer gives false, and otherwise the
  // validation is built with the private key parsed from the current PrKey text, so changing PrKey
  // changes what is signed.
  bool DoValidation(const TMemBlock<TTxn>& ATxn, TMemBlock<TValidation>& ASign) override {
    Fail();
    if (!ATxn.Data.isSigned()) return false;
    ASign = ATxn.Data.GetValidation(THashBlock::FromHex(PrKey));
    return true;
  }

  // Public so that tests can swap in upper-case texts or key texts that cannot sign.
  std::string PrKey = kNodePrKey;
  std::string PubKey = ref::ToLowerHex(kNodePub);
  // Empty by default, so Fail does nothing; each of the three overrides calls it, which lets a
  // test throw from the first or a later core call.
  std::function<void()> Failure;

 private:
  void Fail() {
    if (Failure) Failure();
  }
};

// Sends one request straight to ProcessCommand without a connection; the ID is arbitrary, and the
// returned bytes are the whole answer, with no frame head around them.
TBytes Ask(uint8_t code, const TBytes& payload) {
  TResponseData request;
  request.RequestData.Code = code;
  request.RequestData.ID = 1234567;
  request.Data = payload;
  return TCommandHandler::ProcessCommand(request, nullptr);
}

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string Text(const TBytes& b) { return std::string(b.begin(), b.end()); }
// Builds an error answer, which is byte 4 followed by the message bytes, so Error("x") is {4,
// 'x'}.
TBytes Error(const std::string& message) { return Bytes("\x04" + message); }

// Writes the start as 8 bytes, least significant first, so 250 becomes FA 00 00 00 00 00 00 00.
// The extra 0xFF bytes make the payload longer than 8 bytes, and the cases show that only the
// first 8 bytes count: StartIndex(5, 1) still reads records 5 to 105.
TBytes StartIndex(uint64_t start, size_t extra = 0) {
  TBytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(start >> (8 * i)));
  out.insert(out.end(), extra, 0xFF);
  return out;
}

// An error answer whose message starts with the prefix.
void ExpectErrorStartingWith(const TBytes& answer, const std::string& prefix) {
  // The assertion guards answer[0]. Only the prefix is compared, because assertion messages go on
  // with a line number.
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], 4);
  EXPECT_EQ(Text(answer).substr(1, prefix.size()), prefix) << Text(answer);
}

// These prefixes stop at "line " so that the line number after them can vary without breaking the
// tests.
const std::string kHandlerAssertion = "Assertion failure (NetCommandHandler.cpp, line ";
const std::string kBlockAssertion = "Assertion failure (BlockchainData.cpp, line ";
const std::string kTxnAssertion = "Assertion failure (BlockchainTxn.cpp, line ";

// The node's key, then a DER signature of the payload that OpenSSL accepts.
void ExpectSignedByNode(const TBytes& answer, const TBytes& payload) {
  // The answer must exceed 65 bytes: the 65-byte node key plus at least one signature byte. An
  // answer holding the key alone fails here.
  ASSERT_GT(answer.size(), 65u);
  EXPECT_EQ(TBytes(answer.begin(), answer.begin() + 65), kNodePub);
  const TBytes sign(answer.begin() + 65, answer.end());
  EXPECT_LE(sign.size(), 72u);
  EXPECT_TRUE(ref::Verify(payload, sign, kNodePub));
}

class CommandHandlerTest : public ::testing::Test {
 protected:
  // The program path is set inside the temporary folder before the chain data is initialised, so
  // the record files written and read here belong to this test alone. The core is installed last.
  void SetUp() override {
    SetProgramPath((dir.Path() + "kelto").c_str());
    InitCrypto();
    InitChainData();
    core = std::make_shared<TNodeCore>();
    SetAppCore(core);
  }
  // Clears the global core so that no later test sees this fixture's core.
  void TearDown() override { SetAppCore(nullptr); }

  // A transfer signed by its sender, the sender's key in the record.
  TMemBlock<TTxn> SignedTransfer(const std::string& prKey, uint64_t amount = 5) const {
    // The sender's address comes from the public key of prKey, and the record is signed with that
    // same key. When prKey is the node's key, the node's key ends up in the sender key field,
    // which is the shape the refusal test relies on.
    const TBytes pub = ref::PublicKey(ref::FromHex(prKey));
    const auto from = TPubKeyToAddress::Address(TPublicKeyBlock::FromBytes(pub));
    return CreateTx(from, TAddressBlock::FromHex("0x00112233445566778899AABBCCDDEEFF00112233"), amount, UINT64_MAX,
                    txSend, 0, THashBlock::FromHex(prKey), true);
  }

  // address.db with some other accounts first, then the node's when asked.
  void WriteAccounts(int othersBefore, bool withNode) const {
    // Each account record follows the last. Other accounts get addresses filled with 0x30 + i, so
    // they stay distinct, and the node's record lands at index othersBefore. For example,
    // WriteAccounts(2, true) puts the node at index 2, the SignerId that
    // ValidatesSignedTransactions expects.
    std::string content;
    for (int i = 0; i < othersBefore; ++i) {
      TMemBlock<TAccount> other;
      other.Data.Address.Data.fill(static_cast<uint8_t>(0x30 + i));
      content += Text(other.ToBytes());
    }
    if (withNode) {
      TMemBlock<TAccount> node;
      node.Data.Address = TPubKeyToAddress::Address(TPublicKeyBlock::FromBytes(kNodePub));
      content += Text(node.ToBytes());
    }
    // The whole file is replaced on each call, so every case in a loop starts from its own account
    // list.
    WriteWholeFile(TAccount::Filename, content);
  }

  testing::TTempFolder dir;
  std::shared_ptr<TNodeCore> core;
};

TEST_F(CommandHandlerTest, SignsWhatThePeerGives) {
  TBytes otherSenderPart = SignedTransfer(kSenderPrKey).Data.BytesToSign();
  // The node key sits one byte after, or one byte before, offset 56. A transfer's signed part
  // holds the sender key at offset 56, as the hybrid case shows, so these near misses must still
  // be signed.
  TBytes nodeKeyShifted(208, 0x11);
  std::copy(kNodePub.begin(), kNodePub.end(), nodeKeyShifted.begin() + 57);
  TBytes nodeKeyEarlier(208, 0x22);
  std::copy(kNodePub.begin(), kNodePub.end(), nodeKeyEarlier.begin() + 55);
  TBytes ownTransferPlus1 = SignedTransfer(kNodePrKey).Data.BytesToSign();
  // A length one byte over or one byte under the signed part of the node's own transfer must not
  // be refused either.
  ownTransferPlus1.push_back(0);
  TBytes ownTransferMinus1 = SignedTransfer(kNodePrKey).Data.BytesToSign();
  ownTransferMinus1.pop_back();

  const struct {
    const char* name;
    TBytes payload;
  } cases[] = {
      {"empty", {}},
      {"challenge text", Bytes("0123456789ABCDEFGHIJKLMNOPQRSTUV")},
      {"one zero byte", {0}},
      {"208 bytes of another sender's transfer", otherSenderPart},
      {"208 bytes with the node's key one byte later", nodeKeyShifted},
      {"208 bytes with the node's key one byte earlier", nodeKeyEarlier},
      {"own transfer's signed part plus a byte", ownTransferPlus1},
      {"own transfer's signed part less a byte", ownTransferMinus1},
      {"own transfer's whole record", SignedTransfer(kNodePrKey).ToBytes()},
      {"64 KiB", TBytes(65536, 0xA5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each payload, from empty to 64 KiB, must come back as the node key plus a signature over
    // exactly those bytes.
    ExpectSignedByNode(Ask(5, c.payload), c.payload);
  }

  // The key text is read in either letter case.
  core->PubKey = UpperCase(core->PubKey);
  core->PrKey = UpperCase(core->PrKey);
  ExpectSignedByNode(Ask(5, Bytes("abc")), Bytes("abc"));
}

TEST_F(CommandHandlerTest, RefusesToSignTransfersOutOfItsOwnAccount) {
  const TBytes ownSigned = SignedTransfer(kNodePrKey).Data.BytesToSign();
  TMemBlock<TTxn> unsignedOwn;
  // Only the sender key is set and everything around it is zero. Refusal depends on the node's key
  // being in place, not on the record carrying a valid signature.
  unsignedOwn.Data.SenderPubKey = TPublicKeyBlock::FromBytes(kNodePub);
  TBytes hybrid = ownSigned;
  // Only the first byte of the key changes, to the hybrid form's prefix; the node's key in that
  // form is refused as well.
  hybrid[56] = ref::Hybrid(kNodePub)[0];

  const struct {
    const char* name;
    TBytes payload;
  } cases[] = {
      {"signed part of a transfer the node made", ownSigned},
      {"zeros around the node's key", unsignedOwn.Data.BytesToSign()},
      {"the node's key in hybrid form", hybrid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectErrorStartingWith(Ask(5, c.payload), kHandlerAssertion);
  }
}

TEST_F(CommandHandlerTest, SigningFailureGivesTheKeyAlone) {
  // Three key texts that cannot sign; each time the answer is the 65-byte public key alone, with
  // no signature after it.
  for (const std::string& prKey :
       {std::string(64, '0'), std::string(), std::string("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141")}) {
    SCOPED_TRACE(prKey);
    core->PrKey = prKey;
    EXPECT_EQ(Ask(5, Bytes("challenge")), kNodePub);
  }
}

TEST_F(CommandHandlerTest, ValidatesSignedTransactions) {
  WriteAccounts(2, true);
  const auto txn = SignedTransfer(kSenderPrKey);
  const TBytes answer = Ask(101, txn.ToBytes());
  // A validation answer is a single 208-byte validation record.
  ASSERT_EQ(answer.size(), 208u);

  const auto validation = TMemBlock<TValidation>::FromBytes(answer);
  // There are two other accounts before the node's, so the node's own index is 2.
  EXPECT_EQ(validation.Data.SignerId, 2u);
  EXPECT_EQ(validation.Data.SignerPubKey.ToBytes(), kNodePub);
  EXPECT_TRUE(ref::Verify(txn.Data.BytesToSign(), validation.Data.Sign.ToBytes(), kNodePub));

  // Nothing else is filled in.
  TBytes rest = answer;
  // Zeroes SignerId, then everything from SignerPubKey through the 72 bytes after the start of
  // Sign. What remains must be all zero, so no other field was filled in.
  std::fill(rest.begin() + offsetof(TValidation, SignerId), rest.begin() + offsetof(TValidation, SignerId) + 8, 0);
  std::fill(rest.begin() + offsetof(TValidation, SignerPubKey), rest.begin() + offsetof(TValidation, Sign) + 72, 0);
  EXPECT_EQ(rest, TBytes(208, 0));
}

TEST_F(CommandHandlerTest, ValidationFailures) {
  const TBytes good = SignedTransfer(kSenderPrKey).ToBytes();
  TBytes tampered = good;
  // Flipping one bit inside the signed part makes the sender's signature no longer match.
  tampered[8] ^= 1;  // the amount, inside the signed part
  TMemBlock<TTxn> unsignedTxn = SignedTransfer(kSenderPrKey);
  unsignedTxn.Data.SenderSign = TSign();

  const struct {
    const char* name;
    TBytes payload;
    bool nodeHasAccount;
    std::string prefix;
  } cases[] = {
      {"335 bytes", TBytes(good.begin(), good.end() - 1), true, kBlockAssertion},
      {"337 bytes", [&] { TBytes b = good; b.push_back(0); return b; }(), true, kBlockAssertion},
      {"empty", {}, true, kBlockAssertion},
      {"unsigned", unsignedTxn.ToBytes(), true, kHandlerAssertion},
      {"signature over other bytes", tampered, true, kHandlerAssertion},
      {"node without an account record", good, false, kTxnAssertion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The node, when present, is at index 1, after one other account.
    WriteAccounts(1, c.nodeHasAccount);
    ExpectErrorStartingWith(Ask(101, c.payload), c.prefix);
  }
}

// Record i of a file: every byte differs by file and index, so any slip of
// offset, size or file shows.
std::string Record(size_t size, uint8_t fileTag, uint32_t index) {
  std::string r(size, static_cast<char>(fileTag));
  // Byte k is fileTag + index * 7 + k, taken modulo 256. The first two bytes are then overwritten
  // with the index, least significant first. For example, Record(336, 1, 2) starts 02 00 11 12.
  for (size_t k = 0; k < size; ++k) r[k] = static_cast<char>(fileTag + index * 7 + k);
  r[0] = static_cast<char>(index);
  r[1] = static_cast<char>(index >> 8);
  return r;
}
// Covers records from up to, but not including, to.
std::string Records(size_t size, uint8_t fileTag, uint32_t from, uint32_t to) {
  std::string out;
  for (uint32_t i = from; i < to; ++i) out += Record(size, fileTag, i);
  return out;
}

TEST_F(CommandHandlerTest, RecordRanges) {
  // The files hold 250 transactions of 336 bytes, 3 accounts of 64 bytes and 101 validations of
  // 208 bytes each.
  WriteWholeFile(TTxn::Filename, Records(336, 1, 0, 250));
  WriteWholeFile(TAccount::Filename, Records(64, 2, 0, 3));
  WriteWholeFile(TValidation::FileName, Records(208, 3, 0, 101));
  // reward.db stays empty.

  struct TRange {
    uint32_t from, to;
  };
  // An answer holds at most 100 records, so reading from 0 of 250 gives records 0 to 99. A start
  // at or past the count gives an empty answer, including starts near 2^63 or all ones, which must
  // not wrap back into the file.
  const struct {
    const char* name;
    uint8_t code;
    TBytes payload;
    TRange expected;
  } cases[] = {
      {"txn from 0 of 250", 104, StartIndex(0), {0, 100}},
      {"txn from 150", 104, StartIndex(150), {150, 250}},
      {"txn from 200: the rest", 104, StartIndex(200), {200, 250}},
      {"txn from count - 1", 104, StartIndex(249), {249, 250}},
      {"txn from count", 104, StartIndex(250), {0, 0}},
      {"txn from count + 1", 104, StartIndex(251), {0, 0}},
      {"txn from 2^31 past the end", 104, StartIndex(1ull << 31), {0, 0}},
      {"txn from 2^63", 104, StartIndex(1ull << 63), {0, 0}},
      {"txn from all ones", 104, StartIndex(UINT64_MAX), {0, 0}},
      {"9-byte payload", 104, StartIndex(5, 1), {5, 105}},
      {"32-byte payload", 104, StartIndex(7, 24), {7, 107}},
      {"accounts from 0", 105, StartIndex(0), {0, 3}},
      {"accounts from 2", 105, StartIndex(2), {2, 3}},
      {"accounts from 3", 105, StartIndex(3), {0, 0}},
      {"validations from 1", 106, StartIndex(1), {1, 101}},
      {"validations from 100", 106, StartIndex(100), {100, 101}},
      {"rewards, empty file", 107, StartIndex(0), {0, 0}},
  };
  const struct {
    size_t size;
    uint8_t tag;
  } files[] = {{336, 1}, {64, 2}, {208, 3}, {64, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Codes 104 to 107 index this table. For example, code 106 gives files[2], which is 208-byte
    // records tagged 3.
    const auto& file = files[c.code - 104];
    EXPECT_EQ(Text(Ask(c.code, c.payload)), Records(file.size, file.tag, c.expected.from, c.expected.to));
  }
}

TEST_F(CommandHandlerTest, RecordRangeFailures) {
  WriteWholeFile(TTxn::Filename, Records(336, 1, 0, 3));
  WriteWholeFile(TAccount::Filename, Records(64, 2, 0, 3));
  // One 64-byte record plus "x" makes 65 bytes, which is not a whole number of records.
  WriteWholeFile(TReward::FileName, Records(64, 4, 0, 1) + "x");  // a torn last record

  const struct {
    const char* name;
    uint8_t code;
    TBytes payload;
    std::string prefix;
  } cases[] = {
      {"no payload", 104, {}, "Range check error"},
      {"3 bytes", 104, {0, 0, 0}, "Range check error"},
      {"7 bytes", 105, TBytes(7, 0), "Range check error"},
      {"7 bytes on an empty file", 106, TBytes(7, 0), "Range check error"},
      {"file that is not whole records", 107, StartIndex(0), kBlockAssertion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TBytes answer = Ask(c.code, c.payload);
    // The range error carries no line number, so it is compared as the whole answer.
    if (c.prefix == "Range check error")
      EXPECT_EQ(answer, Error(c.prefix));
    else
      ExpectErrorStartingWith(answer, c.prefix);
  }

  // A missing file holds no records.
  std::filesystem::remove(TValidation::FileName);
  // A missing file gives an empty answer, not an error.
  EXPECT_EQ(Ask(106, StartIndex(0)), TBytes());
}

// A record file with more than 2^31 records, as a sparse file.
TEST_F(CommandHandlerTest, StartIndexBeyondTheSignedRangeInsideTheFile) {
  // 2^31 + 1 records of 64 bytes each. ftruncate makes the file that long without writing data, so
  // every record reads as zeros. The test is skipped where the file system refuses a file of that
  // size.
  const uint64_t records = (1ull << 31) + 1;
  const int fd = ::open(TReward::FileName.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int rc = ::ftruncate(fd, static_cast<off_t>(records * 64));
  ::close(fd);
  if (rc != 0) GTEST_SKIP() << "no sparse file of " << records * 64 << " bytes here";

  // Index 2^31 lies inside the file but is still refused with the range error.
  EXPECT_EQ(Ask(107, StartIndex(1ull << 31)), Error("Range check error"));
  // Starting at 2^31 - 1 leaves two records, that one and 2^31, so the answer is 128 zero bytes.
  EXPECT_EQ(Ask(107, StartIndex((1ull << 31) - 1)), TBytes(2 * 64, 0));
  EXPECT_EQ(Ask(107, StartIndex(records)), TBytes());
}

TEST_F(CommandHandlerTest, OtherCodesAnswerEmptyWithoutTouchingTheCore) {
  // The failure throws on any core call. An empty answer for each of these codes therefore also
  // shows that the core was never asked.
  core->Failure = [] { throw std::runtime_error("the core was asked"); };
  for (const int code : {0, 1, 2, 3, 4, 6, 38, 39, 99, 100, 102, 103, 108, 200, 255}) {
    for (const TBytes& payload : {TBytes(), TBytes(336, 1), StartIndex(0)}) {
      SCOPED_TRACE(code);
      EXPECT_EQ(Ask(static_cast<uint8_t>(code), payload), TBytes());
    }
  }
}

TEST_F(CommandHandlerTest, WithoutCoreOnlyTheCoreRequestsFail) {
  WriteAccounts(0, true);
  WriteWholeFile(TTxn::Filename, Records(336, 1, 0, 2));
  // Set only after the account file is written; from here on, requests run with no core at all.
  SetAppCore(nullptr);

  ExpectErrorStartingWith(Ask(5, Bytes("challenge")), kHandlerAssertion);
  ExpectErrorStartingWith(Ask(101, SignedTransfer(kSenderPrKey).ToBytes()), kHandlerAssertion);
  // Range reads need no core, so they still answer.
  EXPECT_EQ(Text(Ask(104, StartIndex(1))), Records(336, 1, 1, 2));
  EXPECT_EQ(Ask(99, {}), TBytes());
}

struct TNotAnException {};

TEST_F(CommandHandlerTest, EveryFailureBecomesTheErrorAnswer) {
  WriteAccounts(0, true);
  // The texts of filesystem_error and bad_alloc come from the library, so the expected answers are
  // built from what() itself.
  const std::filesystem::filesystem_error fsError("cannot open", "/no/such/file",
                                                  std::make_error_code(std::errc::no_such_file_or_directory));

  // The message is cut to one byte per character: the two-byte UTF-8 character comes out as the
  // single byte E9, and the three-byte one comes out as '?'. Anything thrown that is not an
  // exception class answers "Unknown exception".
  const struct {
    const char* name;
    std::function<void()> failure;
    TBytes expected;
  } cases[] = {
      {"node exception", [] { throw EValidError("invalid address"); }, Error("invalid address")},
      {"range error", [] { throw ERangeError(); }, Error("Range check error")},
      {"empty message", [] { throw Exception(""); }, Error("")},
      {"characters beyond one byte", [] { throw EConvertError("caf\xC3\xA9 \xE2\x82\xAC!"); },
       Bytes("\x04" "caf\xE9 ?!")},
      {"std::runtime_error", [] { throw std::runtime_error("boom"); }, Error("boom")},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, Error(std::bad_alloc().what())},
      {"filesystem error", [&] { throw fsError; }, Error(fsError.what())},
      {"an int", [] { throw 42; }, Error("Unknown exception")},
      {"a plain struct", [] { throw TNotAnException(); }, Error("Unknown exception")},
      {"a text", [] { throw std::string("text"); }, Error("Unknown exception")},
  };
  const TBytes txn = SignedTransfer(kSenderPrKey).ToBytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core->Failure = c.failure;
    // Signing and validating turn the same failure into the same answer.
    EXPECT_EQ(Ask(5, Bytes("challenge")), c.expected);
    EXPECT_EQ(Ask(101, txn), c.expected);
  }

  // A failure after the key was read replaces what was built so far.
  int calls = 0;
  // The first core call passes and the second throws. The sign request must make that second call
  // and then answer with the error alone, without the key it had already read.
  core->Failure = [&] {
    if (++calls == 2) throw ERangeError();
  };
  EXPECT_EQ(Ask(5, Bytes("challenge")), Error("Range check error"));
  EXPECT_EQ(calls, 2);
}

// Signing and range reads on many threads at once while the file grows: every
// answer stays whole records, in order, and at most 100 of them.
TEST_F(CommandHandlerTest, ManyRequestsAtOnceWhileTheChainGrows) {
  constexpr uint32_t kStart = 150, kEnd = 400;
  // The file starts with 150 records, and the writer then appends records 150 to 399 one at a time
  // while the readers run.
  WriteWholeFile(TTxn::Filename, Records(336, 1, 0, kStart));

  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (uint32_t i = kStart; i < kEnd; ++i) TMemBlock<TTxn>::ByteArrayToFile(TTxn::Filename, Bytes(Record(336, 1, i)));
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      for (uint32_t k = 0; k < 40 && !failed; ++k) {
        // Starts always fall below 150, so at least one record is always there. For example, t = 5
        // and k = 39 gives 968 % 150 = 68.
        const uint32_t from = (t * 61 + k * 17) % kStart;
        const std::string got = Text(Ask(104, StartIndex(from)));
        const size_t n = got.size() / 336;
        // Any partial record, empty answer, answer over 100 records or bytes out of order marks
        // the run as failed, and the readers then stop early.
        if (got.size() % 336 != 0 || n == 0 || n > 100 || got != Records(336, 1, from, from + n)) failed = true;
        const TBytes payload = StartIndex(from);
        const TBytes answer = Ask(5, payload);
        if (answer.size() <= 65 || TBytes(answer.begin(), answer.begin() + 65) != kNodePub ||
            !ref::Verify(payload, TBytes(answer.begin() + 65, answer.end()), kNodePub))
          failed = true;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(failed);
  // The finished file must hold every appended record once, in order.
  EXPECT_EQ(ReadWholeFile(TTxn::Filename), Records(336, 1, 0, kEnd));
}

}  // namespace
}  // namespace kelto
