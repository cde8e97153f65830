// The handlers called directly: the member readers, the decimal writer and the
// token handlers that have no route.
#include <gtest/gtest.h>

#include <memory>

#include "Core/AppExceptions.h"
#include "Platform/Exceptions.h"
#include "Web/FakeAppCore.h"
#include "Web/endpoints/endpointsToken.h"

namespace kelto {
namespace {

// The member "k" is read from each body; a string comes back as its text, and a number as the
// digits as written ("1.50" stays "1.50", "-0" stays "-0"). Only the first of two members with the
// same name is looked at, so a first member that is true makes the read fail even though a later
// one is a string. Null, objects, arrays, a name that differs only in case, and a body that is not
// an object all count as not found.
TEST(EndpointReadersTest, TextMember) {
  struct TCase {
    const char* body;
    bool found;
    const char* text;
  };
  const TCase cases[] = {
      {R"({"k":"abc"})", true, "abc"},
      {R"({"k":""})", true, ""},
      {R"({"k":1.50})", true, "1.50"},
      {R"({"k":-0})", true, "-0"},
      {R"({"k":"first","k":"second"})", true, "first"},
      {R"({"k":true,"k":"second"})", false, ""},  // the first counts, even when unreadable
      {R"({"k":null})", false, ""},
      {R"({"k":{}})", false, ""},
      {R"({"k":[]})", false, ""},
      {R"({"K":"x"})", false, ""},
      {R"(["k"])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string text;
    // The text is compared only when the member was found; after a failed read its contents are
    // not checked.
    EXPECT_EQ(ReadJsonText(ParseJson(c.body), "k", text), c.found);
    if (c.found) {
      EXPECT_EQ(text, c.text);
    }
  }
}

// A whole number may come as a JSON number or as a string of decimal digits, with leading zeros
// allowed ("007" gives 7), up to 18446744073709551615. One more than that fails, as do any
// fraction (even 1.0), an exponent, a sign, a blank, hex, an empty string, true and null.
TEST(EndpointReadersTest, WholeNumberMember) {
  struct TCase {
    const char* body;
    bool found;
    uint64_t value;
  };
  const TCase cases[] = {
      {R"({"a":0})", true, 0},
      {R"({"a":100})", true, 100},
      {R"({"a":"100"})", true, 100},
      {R"({"a":"007"})", true, 7},
      {R"({"a":18446744073709551615})", true, UINT64_MAX},
      {R"({"a":"18446744073709551615"})", true, UINT64_MAX},
      {R"({"a":18446744073709551616})", false, 0},
      {R"({"a":"18446744073709551616"})", false, 0},
      {R"({"a":1.5})", false, 0},
      {R"({"a":1.0})", false, 0},
      {R"({"a":1e3})", false, 0},
      {R"({"a":-1})", false, 0},
      {R"({"a":-0})", false, 0},
      {R"({"a":"-1"})", false, 0},
      {R"({"a":"+1"})", false, 0},
      {R"({"a":" 12"})", false, 0},
      {R"({"a":"0x10"})", false, 0},
      {R"({"a":""})", false, 0},
      {R"({"a":true})", false, 0},
      {R"({"a":null})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The value starts at 12345, so a read that succeeds has to overwrite it to pass; a failed
    // read is not checked.
    uint64_t value = 12345;
    EXPECT_EQ(ReadJsonUInt64(ParseJson(c.body), "a", value), c.found);
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(JSONDecimalTest, FormatsWithAtMostTheGivenFractionDigits) {
  struct TCase {
    double value;
    int32_t decimals;
    const char* text;
  };
  const TCase cases[] = {
      {10, 8, "10"},
      {0.5, 2, "0.5"},
      {1234.5678, 2, "1234.57"},
      {0, 8, "0"},
      {0.125, 2, "0.13"},   // halves away from zero
      {0.285, 2, "0.29"},   // decided on the decimal digits, not the binary value
      {-0.125, 2, "-0.13"},
      {-0.001, 2, "0"},
      {9.995, 2, "10"},
      {99.96, 1, "100"},
      {0.000001, 8, "0.000001"},
      {1e-9, 8, "0"},
      {1e20, 2, "100000000000000000000"},
      {123456789.123456789, 18, "123456789.123457"},  // 15 significant digits
      {10, 1, "10"},
      {5, 18, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " / " << c.decimals);
    EXPECT_EQ(TJSONDecimal(c.value, c.decimals).ToChars(), c.text);
  }
}

// Each of 0, 19 and -1 must raise EAssertionFailed. If the constructor returns instead,
// ADD_FAILURE records the decimals that got through.
TEST(JSONDecimalTest, DecimalsOutsideOneToEighteenFail) {
  for (int32_t decimals : {0, 19, -1}) {
    try {
      TJSONDecimal(1, decimals);
      ADD_FAILURE() << decimals;
    } catch (const EAssertionFailed& e) {
      // rfind with position 0 matches only at the start, so this checks that the message begins
      // with the text.
      EXPECT_EQ(e.Message().rfind("Incorrect decimals count", 0), 0u) << e.Message();
    }
  }
}

// The fake core is installed before each test and cleared after it, so the handlers find FCore as
// the app core.
class UnroutedTokenHandlersTest : public testing::Test {
 protected:
  void SetUp() override { SetAppCore(FCore); }
  void TearDown() override { SetAppCore(nullptr); }

  using THandler = void (TTokenEndpoints::*)(const std::string&, TEvent&, THTTPCommandType, const TParamLines&,
                                             const std::string&, TEndpointResponse&);

  // Runs a handler; returns its answer, or "raised" when it raised. Either
  // way the event must be set and the id echoed.
  std::string Call(THandler AHandler, const TParamLines& AParams, THTTPCommandType AComType = hcGET) {
    TEvent done;
    TEndpointResponse answer;
    std::string result;
    // Only a handler that returns is checked for code 200. A raised failure is turned into text
    // tagged with its class, and the narrower catches come first, because a clause that matches
    // first keeps a later clause from seeing the failure.
    try {
      (FEndpoints.*AHandler)("R7", done, AComType, AParams, "", answer);
      EXPECT_EQ(answer.Code, 200);
      result = answer.Response;
    } catch (const EValidError& e) {
      result = "EValidError:" + e.Message();
    } catch (const ENotSupportedError&) {
      result = "ENotSupportedError";
    } catch (const Exception& e) {
      result = "Exception:" + e.Message();
    }
    // WaitFor(0) checks that the event is set without waiting for it.
    EXPECT_TRUE(done.WaitFor(0));
    EXPECT_EQ(answer.ReqID, "R7");
    return result;
  }

  std::shared_ptr<TFakeAppCore> FCore = std::make_shared<TFakeAppCore>();
  TTokenEndpoints FEndpoints;
};

// The fake answers a fee of 10 whatever it is asked, so FeeArgs shows what actually reached the
// core. "$8" reaches it as 8, and 9223372036854775808, one past the largest int64, is refused as
// not an integer. A missing or empty decimals fails validation, and POST is not supported.
TEST_F(UnroutedTokenHandlersTest, NewTokenFee) {
  EXPECT_EQ(Call(&TTokenEndpoints::GetNewTokenFee, {"token_amount=1000", "decimals=2"}), R"({"fee":10})");
  EXPECT_EQ(FCore->FeeArgs(), (std::pair<int64_t, int32_t>{1000, 2}));
  // Names without regard to case; 64-bit amounts.
  EXPECT_EQ(Call(&TTokenEndpoints::GetNewTokenFee, {"Token_Amount=9999999999999999", "DECIMALS=$8"}),
            R"({"fee":10})");
  EXPECT_EQ(FCore->FeeArgs(), (std::pair<int64_t, int32_t>{9999999999999999, 8}));
  EXPECT_EQ(Call(&TTokenEndpoints::GetNewTokenFee, {"token_amount=1000"}), "EValidError:request parameters error");
  EXPECT_EQ(Call(&TTokenEndpoints::GetNewTokenFee, {"token_amount=1000", "decimals="}),
            "EValidError:request parameters error");
  EXPECT_EQ(Call(&TTokenEndpoints::GetNewTokenFee, {"token_amount=10x", "decimals=2"}),
            "Exception:'10x' is not a valid integer value");
  EXPECT_EQ(Call(&TTokenEndpoints::GetNewTokenFee, {"token_amount=9223372036854775808", "decimals=2"}),
            "Exception:'9223372036854775808' is not a valid integer value");
  EXPECT_EQ(Call(&TTokenEndpoints::GetNewTokenFee, {"token_amount=1000", "decimals=2"}, hcPOST),
            "ENotSupportedError");
}

TEST_F(UnroutedTokenHandlersTest, DuplicateParametersTakeTheFirstInCaseFreeOrder) {
  // Sorted without regard to case, "Decimals=2" comes before "decimals=3".
  Call(&TTokenEndpoints::GetNewTokenFee, {"token_amount=1000", "decimals=3", "Decimals=2"});
  EXPECT_EQ(FCore->FeeArgs().second, 2);
}

// The balance of "bad" fails with the fake core's own EValidError. The history needs ticker, while
// an empty skip is accepted. A rows value that is not a number, and a skip of 2147483648 (one past
// the largest int32), are refused.
TEST_F(UnroutedTokenHandlersTest, TransferFeeBalanceAndHistory) {
  EXPECT_EQ(Call(&TTokenEndpoints::GetTokenTransferFee, {}), R"({"fee":0})");
  EXPECT_EQ(Call(&TTokenEndpoints::GetTokenBalance, {"address=0xabc"}), R"({"balance":500})");
  EXPECT_EQ(Call(&TTokenEndpoints::GetTokenBalance, {}), "EValidError:request parameters error");
  EXPECT_EQ(Call(&TTokenEndpoints::GetTokenBalance, {"address=bad"}), "EValidError:invalid address");
  EXPECT_EQ(Call(&TTokenEndpoints::GetTokensTransferHistory, {"ticker=abc"}), R"({"transactions":[]})");
  EXPECT_EQ(Call(&TTokenEndpoints::GetTokensTransferHistory, {"ticker=abc", "rows=5", "skip="}),
            R"({"transactions":[]})");
  EXPECT_EQ(Call(&TTokenEndpoints::GetTokensTransferHistory, {"rows=5"}), "EValidError:request parameters error");
  EXPECT_EQ(Call(&TTokenEndpoints::GetTokensTransferHistory, {"ticker=abc", "rows=many"}),
            "EValidError:request parameters error");
  EXPECT_EQ(Call(&TTokenEndpoints::GetTokensTransferHistory, {"ticker=abc", "skip=2147483648"}),
            "EValidError:request parameters error");
}

// SetAppCore(nullptr) here comes after SetUp, so the handler finds no core; TearDown clears it
// once more.
TEST_F(UnroutedTokenHandlersTest, MissingCoreIsAFailureNotACrash) {
  SetAppCore(nullptr);
  EXPECT_EQ(Call(&TTokenEndpoints::GetTokenBalance, {"address=0xabc"}), "Exception:Node core is not available");
}

}  // namespace
}  // namespace kelto
