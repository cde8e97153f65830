// The core's user operations, with the archiver replaced by a fake answer.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <typeinfo>

#include "Blockchain/BlockChainDataCache.h"
#include "Blockchain/BlockchainAddress.h"
#include "Blockchain/BlockchainData.h"
#include "Blockchain/BlockchainStartup.h"
#include "Blockchain/BlockchainTxn.h"
#include "App/AppCore.h"
#include "Core/AppExceptions.h"
#include "Crypto/Crypto.h"
#include "Platform/Exceptions.h"
#include "Platform/ProgramDir.h"
#include "TempFolder.h"

namespace kelto {
namespace {

// The sender's key signs the transfers, and the test expects it to pass every input check. Each
// test derives the sender's public key and its address from this key.
const std::string kSenderPrKey = "c4a1f0e2d3b4a59687786950413223140516273849a5b6c7d8e9fa0b1c2d3e4f";
// The key returned by the fake core as the node's own key. The node signs validations with it, and
// the test gives it as the "another key's public key" case.
const std::string kNodePrKey = "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe";

// Throws when RestorePublicKey refuses the key, so a bad fixture key stops the test at once
// instead of yielding an empty key.
std::string PubOf(const std::string& prKey) {
  std::string pub;
  if (!RestorePublicKey(prKey, pub)) throw std::runtime_error("bad test key");
  return pub;
}
// Keeps the hex from index 90 onward. For the 130-character public key used here, that leaves 40
// hex digits, so "0x" plus them is a 42-character address.
std::string AddressOf(const std::string& pubKey) { return "0x" + pubKey.substr(90); }

// The core with the archiver request and the node's keys replaced.
class TFakeCore : public TAppCore {
 public:
  // Counts each call and keeps its command code and request, then returns the canned Answer
  // instead of reaching an archiver.
  TBytes DoRequestToArchivator(uint8_t ACommandCode, const TBytes& ARequest) override {
    ++Requests;
    LastCode = ACommandCode;
    LastRequest = ARequest;
    return Answer;
  }
  std::string GetPrKey() override { return PrKey; }
  std::string GetPubKey() override { return PubKey; }

  TBytes Answer;
  int Requests = 0;
  uint8_t LastCode = 0;
  TBytes LastRequest;
  std::string PrKey = kNodePrKey;
  // Upper-cased, so the node's public key reaches the core in capital hex.
  std::string PubKey = UpperCase(PubOf(kNodePrKey));
};

// What a call must raise: the exact class and the exact message (or its start).
struct TExpected {
  // Compared with typeid of the caught exception, so only that exact class passes and a subclass
  // fails.
  const std::type_info* type;
  std::string message;
  // When true, the message only has to begin with the expected text. This lets the tests skip the
  // line numbers inside assertion messages.
  bool prefix = false;
};
template <typename E>
TExpected Raises(std::string message, bool prefix = false) {
  return {&typeid(E), std::move(message), prefix};
}

// Anything not derived from Exception is not caught here and escapes to gtest. A call that returns
// normally is reported as a failure.
void ExpectRaises(const std::function<void()>& f, const TExpected& want) {
  try {
    f();
    ADD_FAILURE() << "no failure, expected " << want.type->name();
  } catch (const Exception& e) {
    EXPECT_EQ(typeid(e), *want.type) << "raised " << typeid(e).name() << ": " << e.Message();
    // rfind with position 0 looks for a match only at the start, so it returns 0 exactly when the
    // message begins with the expected text.
    if (want.prefix)
      EXPECT_EQ(e.Message().rfind(want.message, 0), 0u) << e.Message();
    else
      EXPECT_EQ(e.Message(), want.message);
  }
}

// Copies the string's bytes one for one, with no change of encoding.
TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }

class AppCoreOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program path is set to the temporary folder before the chain data is set up. Files the
    // core writes, such as the account file, then land in the temporary folder.
    SetProgramPath((dir.Path() + "kelto").c_str());
    InitChainData();
    core = std::make_unique<TFakeCore>();
  }
  void TearDown() override { core.reset(); }

  std::string Transfer(const std::string& from, const std::string& to, uint64_t amount, const std::string& pr,
                       const std::string& pub) {
    return core->DoTokenTransfer(from, to, amount, pr, pub, "");
  }

  testing::TTempFolder dir;
  std::unique_ptr<TFakeCore> core;
  // from is the address taken from the sender's own public key. The key checks therefore reach the
  // signing step only when the key pair is consistent.
  const std::string senderPub = PubOf(kSenderPrKey);
  const std::string from = AddressOf(senderPub);
  // A 42-character address written in mixed-case hex.
  const std::string to = "0x00112233445566778899AABBCCDDEEFF00112233";
};

// The cases follow the order of the checks. "both bad" reports only the from address, so from is
// checked before to.
TEST_F(AppCoreOpsTest, TransferInputErrors) {
  const std::string other = "0xaBcDeF0123456789abcdef0123456789ABCDEF01";
  // Has the right length of 64 characters, so it passes the length check and fails only at hex
  // decoding.
  const std::string nonHexKey = std::string(63, 'a') + "g";
  const struct {
    const char* name;
    std::string from, to;
    uint64_t amount;
    std::string pr, pub;
    TExpected want;
  } cases[] = {
      {"short from", from.substr(0, 41), to, 1, kSenderPrKey, senderPub, Raises<EValidError>("invalid address \"from\"")},
      {"long from", from + "0", to, 1, kSenderPrKey, senderPub, Raises<EValidError>("invalid address \"from\"")},
      {"capital X", "0X" + from.substr(2), to, 1, kSenderPrKey, senderPub,
       Raises<EValidError>("invalid address \"from\"")},
      {"g in from", from.substr(0, 41) + "g", to, 1, kSenderPrKey, senderPub,
       Raises<EValidError>("invalid address \"from\"")},
      {"both bad", "", "", 1, kSenderPrKey, senderPub, Raises<EValidError>("invalid address \"from\"")},
      {"bad to", from, to.substr(0, 41), 1, kSenderPrKey, senderPub, Raises<EValidError>("invalid address \"to\"")},
      {"non-ascii to", from, "0x" + std::string(38, 'a') + "\xC3\xA9", 1, kSenderPrKey, senderPub,
       Raises<EValidError>("invalid address \"to\"")},
      {"same", other, other, 1, kSenderPrKey, senderPub, Raises<ESameAddressesError>("")},
      // Exact comparison: the same address in another letter case passes on to the key checks.
      {"same, other case", other, LowerCase(other), 1, "", senderPub, Raises<EValidError>("invalid private key")},
      {"short private key", from, to, 1, kSenderPrKey.substr(1), senderPub, Raises<EValidError>("invalid private key")},
      {"long private key", from, to, 1, kSenderPrKey + "0", senderPub, Raises<EValidError>("invalid private key")},
      {"short public key", from, to, 1, kSenderPrKey, senderPub.substr(1), Raises<EValidError>("invalid public key")},
      {"non-hex private key", from, to, 1, nonHexKey, senderPub,
       Raises<EAssertionFailed>("Assertion failure (BlockchainData.cpp, line ", true)},
      {"64 non-ascii characters", from, to, 1, [] {
         // Builds 128 bytes that make 64 two-byte characters. The test expects these to get past
         // the length check, as the non-hex key does, and to fail at decoding.
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
         return s;
       }(), senderPub, Raises<EAssertionFailed>("Assertion failure (BlockchainData.cpp, line ", true)},
      {"non-hex public key", from, to, 1, kSenderPrKey, senderPub.substr(0, 129) + "z",
       Raises<EAssertionFailed>("Assertion failure (BlockchainData.cpp, line ", true)},
      {"amount beyond int64", from, to, 9223372036854775808ull, kSenderPrKey, senderPub,
       Raises<ERangeError>("Range check error")},
      {"zero private key", from, to, 1, std::string(64, '0'), senderPub,
       Raises<EAssertionFailed>("Assertion failure (BlockchainTxn.cpp, line ", true)},
      {"another key's public key", from, to, 1, kSenderPrKey, PubOf(kNodePrKey),
       Raises<EAssertionFailed>("Assertion failure (AppCoreOps.cpp, line ", true)},
  };
  // A success answer is in place, so any case that slipped through every check would produce a
  // request and show up in the count below.
  core->Answer = {3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRaises([&] { Transfer(c.from, c.to, c.amount, c.pr, c.pub); }, c.want);
  }
  // Nothing goes to an archiver before the checks pass.
  EXPECT_EQ(core->Requests, 0);
}

TEST_F(AppCoreOpsTest, TransferSendsASignedTransaction) {
  TBytes answer = {3};
  // A leading byte 3 followed by 32 bytes from 0xA0 to 0xBF. The test expects the 32 bytes back as
  // the transaction hash in upper-case hex, 64 characters long.
  for (uint8_t i = 0; i < 32; ++i) answer.push_back(static_cast<uint8_t>(0xA0 + i));
  core->Answer = answer;
  // Upper-case keys are accepted as well.
  const std::string hash = Transfer(from, to, 20000000, UpperCase(kSenderPrKey), UpperCase(senderPub));
  EXPECT_EQ(hash, BytesToHex(TBytes(answer.begin() + 1, answer.end())));
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash, UpperCase(hash));
  ASSERT_EQ(core->Requests, 1);
  EXPECT_EQ(core->LastCode, 100);
  // The request is the whole signed transaction, sent under command code 100, and it is 336 bytes
  // long.
  ASSERT_EQ(core->LastRequest.size(), 336u);
  const auto tx = TMemBlock<TTxn>::FromBytes(core->LastRequest);
  EXPECT_TRUE(tx.Data.isSigned());
  EXPECT_EQ(tx.Data.TxnType, txSend);
  EXPECT_EQ(tx.Data.Amount, 20000000);
  // For 20000000 the expected fee is 20000, a thousandth of the amount.
  EXPECT_EQ(tx.Data.Fee.Fee1, 20000);
  EXPECT_EQ(tx.Data.Sender.Address, TAddressBlock::FromHex(from));
  EXPECT_EQ(tx.Data.Receiver.Address, TAddressBlock::FromHex(to));
  EXPECT_EQ(tx.Data.SenderPubKey, TPublicKeyBlock::FromHex(senderPub));
}

TEST_F(AppCoreOpsTest, ArchiverAnswers) {
  // The single byte 0xE9 is expected back as the two-byte UTF-8 sequence C3 A9, followed by the
  // "a".
  std::string latin1 = "\xE9";
  latin1 += "a";
  const struct {
    const char* name;
    TBytes answer;
    std::string result;
    std::optional<TExpected> want;
  } cases[] = {
      {"empty", {}, "", Raises<ERangeError>("Range check error")},
      {"lone 3", {3}, "", std::nullopt},
      {"plain text", Text("accepted later"), "accepted later", std::nullopt},
      {"latin-1 text", Text(latin1), "\xC3\xA9" "a", std::nullopt},
      {"lower-case urkerror", Text("urkerror 41502"), "urkerror 41502", std::nullopt},
      {"URKError alone", Text("URKError"), "", Raises<ERangeError>("Range check error")},
      {"not a number", Text("URKError x"), "", Raises<EConvertError>("'x' is not a valid integer value")},
      {"two blanks", Text("URKError  41502"), "", Raises<EConvertError>("'' is not a valid integer value")},
      {"sign not verified", Text("URKError 41502"), "", Raises<EInvalidSignError>("")},
      {"sign not verified, hex", Text("URKError $A21E"), "", Raises<EInvalidSignError>("")},
      {"more parts", Text("URKError 41502 extra"), "", Raises<EInvalidSignError>("")},
      {"validator silent", Text("URKError 41504"), "", Raises<EValidatorDidNotAnswerError>("")},
      {"time-out", Text("URKError -1"), "", Raises<ESocketError>("")},
      {"other number", Text("URKError 41503"), "", Raises<EUnknownError>("41503")},
      {"archiver failure", [] {
         TBytes b = {4};
         const std::string m = "Assertion failure (x.cpp, line 3)";
         b.insert(b.end(), m.begin(), m.end());
         return b;
       }(), "", Raises<Exception>("Assertion failure (x.cpp, line 3)")},
  };
  // Each case uses the same core and only swaps the canned answer. A URKError code maps to its own
  // exception class: 41502 in decimal or in $-hex form (0xA21E = 41502), 41504, or -1. A leading
  // byte 4 turns the rest of the answer into the message of a plain Exception.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core->Answer = c.answer;
    if (c.want)
      ExpectRaises([&] { Transfer(from, to, 5, kSenderPrKey, senderPub); }, *c.want);
    else
      EXPECT_EQ(Transfer(from, to, 5, kSenderPrKey, senderPub), c.result);
  }
}

// Every accepted case costs 10. The amount must lie between 1000 and 9999999999999999, and the
// decimals between 2 and 8.
TEST_F(AppCoreOpsTest, NewTokenFee) {
  EXPECT_EQ(core->GetNewTokenFee(1000, 2), 10);
  EXPECT_EQ(core->GetNewTokenFee(9999999999999999, 2), 10);
  EXPECT_EQ(core->GetNewTokenFee(1000000000, 8), 10);
  const struct {
    int64_t amount;
    int32_t decimals;
    const char* message;
  } refused[] = {
      {999, 2, "invalid amount value"},
      {10000000000000000, 2, "invalid amount value"},
      {-5, 2, "invalid amount value"},
      {1000, 1, "invalid decimals value"},
      {1000, 9, "invalid decimals value"},
      {10000000000000, 8, "invalid decimals value"},
      {1000000000000000, 3, "invalid decimals value"},
  };
  // 10000000000000 with 8 decimals and 1000000000000000 with 3 are refused as bad decimals
  // although both values lie in range alone. This shows the decimals check depends on the amount
  // too.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.amount);
    ExpectRaises([&] { core->GetNewTokenFee(c.amount, c.decimals); }, Raises<EValidError>(c.message));
  }
}

TEST_F(AppCoreOpsTest, TokenBalance) {
  uint8_t floatSize = 0;
  // floatSize is expected to be set to 8 even though the address is refused.
  ExpectRaises([&] { core->GetTokenBalance("0x123", floatSize); }, Raises<EValidError>("invalid address"));
  EXPECT_EQ(floatSize, 8);
  const std::string address = "0x5555555555555555555555555555555555555555";
  // An address with no cache entry reads as 0.
  EXPECT_EQ(core->GetTokenBalance(address, floatSize), 0u);
  // Raising the cached balance by 70 is enough for GetTokenBalance to report it.
  DataCache->UpdateCache(TAddressBlock::FromHex(address), cdnIncBalance, 70, 0);
  EXPECT_EQ(core->GetTokenBalance(address, floatSize), 70u);
}

TEST_F(AppCoreOpsTest, TransactionValidation) {
  const auto tx = CreateTx(TAddressBlock::FromHex(from), TAddressBlock::FromHex(to), 5, UINT64_MAX, txSend, 0,
                           THashBlock::FromHex(kSenderPrKey), true);
  TMemBlock<TValidation> sign;
  sign.Data.SignerId = 77;

  // Without an account record the node cannot validate.
  ExpectRaises([&] { core->DoValidation(tx, sign); },
               Raises<EAssertionFailed>("Assertion failure (BlockchainTxn.cpp, line ", true));

  // The account file holds the node's own address. Once it is written, the validation no longer
  // fails on the missing record.
  TMemBlock<TAccount> account;
  account.Data.Address = TAddressBlock::FromHex(AddressOf(PubOf(kNodePrKey)));
  account.SaveToFile(TAccount::Filename);

  // Unsigned or wrongly signed: false, and the output untouched.
  const auto unsigned_ = CreateTx(TAddressBlock::FromHex(from), TAddressBlock::FromHex(to), 5, UINT64_MAX, txSend,
                                  0, THashBlock(), false);
  EXPECT_FALSE(core->DoValidation(unsigned_, sign));
  TMemBlock<TTxn> tampered = tx;
  tampered.Data.Amount = 6;
  EXPECT_FALSE(core->DoValidation(tampered, sign));
  // A failed validation leaves the output's SignerId at its earlier value of 77.
  EXPECT_EQ(sign.Data.SignerId, 77u);

  ASSERT_TRUE(core->DoValidation(tx, sign));
  // On success the output's SignerId is reset to 0, it carries the node's public key, and it holds
  // a signature over the transaction's signed bytes.
  EXPECT_EQ(sign.Data.SignerId, 0u);
  EXPECT_EQ(sign.Data.SignerPubKey, TPublicKeyBlock::FromHex(PubOf(kNodePrKey)));
  EXPECT_TRUE(ECDSACheckBytesSign(tx.Data.BytesToSign(), sign.Data.Sign.ToBytes(), sign.Data.SignerPubKey.ToBytes()));
}

TEST_F(AppCoreOpsTest, TextValidation) {
  std::string signedText;
  ECDSASignText("hello world", HexToBytes(kSenderPrKey), signedText);
  ASSERT_FALSE(signedText.empty());
  const TBytes pub = HexToBytes(senderPub);
  // A payload is the text followed by the sender's raw public key bytes.
  auto payload = [&](const std::string& text) {
    TBytes b = Text(text);
    b.insert(b.end(), pub.begin(), pub.end());
    return b;
  };

  std::string answer = "untouched";
  // The blanks and line ends around the text are tolerated, and the message is wrapped in angle
  // brackets. The answer is the node's upper-case signature, a blank, then the node's public key.
  ASSERT_TRUE(core->DoValidation(payload("\t <hello world> " + signedText + " \r\n"), answer));
  const auto blank = answer.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(answer.substr(blank + 1), PubOf(kNodePrKey));
  const std::string nodeSign = answer.substr(0, blank);
  EXPECT_EQ(nodeSign, UpperCase(nodeSign));
  EXPECT_TRUE(ECDSACheckTextSign(signedText, nodeSign, HexToBytes(PubOf(kNodePrKey))));

  const struct {
    const char* name;
    TBytes payload;
  } refused[] = {
      {"wrong text", payload("<hello world!> " + signedText)},
      {"one part", payload("<hello world>")},
      {"two blanks", payload("<hello world>  " + signedText)},
      {"no key", TBytes(64, 'a')},
      {"empty", {}},
  };
  // Every refusal returns false and sets the answer to "URKError 41502", the code that the
  // transfer path turns into EInvalidSignError.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    answer = "untouched";
    EXPECT_FALSE(core->DoValidation(c.payload, answer));
    EXPECT_EQ(answer, "URKError 41502");
  }
}

}  // namespace
}  // namespace kelto
