/*
 * Checks that MapFailure turns a caught exception into an HTTP status, a numeric error code and a
 * message, and checks the code names and JSON error body built from a code. Each case throws
 * inside a lambda, the throw is captured as an exception_ptr, and the mapped answer is compared by
 * status, code name and message. Most classes with a row get a fixed message and drop their own
 * text. EValidError keeps its text, EServerBusyError adds ", try later" and EUnknownError puts its
 * text into "with code". Anything with no row, including standard exceptions and a thrown int,
 * becomes 500 UNKNOWN_ERROR, its message after "message:".
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "Core/AppExceptions.h"
#include "Platform/Exceptions.h"
#include "Web/FailureMap.h"
#include "Web/serverTypes.h"

namespace kelto {
namespace {

struct TFailureCase {
  const char* name;
  std::function<void()> raise;
  int32_t status;
  const char* code;
  // The message is a std::string because the assertion row builds it at run time.
  std::string message;
};

TEST(FailureMapTest, EveryRowByStatusCodeAndMessage) {
  const TFailureCase cases[] = {
      {"not found", [] { throw ENotFoundError("x"); }, 404, "UNKNOWN_REQUEST", "unknown request"},
      {"downloading", [] { throw EDownloadingNotFinished("x"); }, 503, "LOADING_OF_BLOCKS_IS_NOT_FINISHED",
       "please wait until the blocks are loaded"},
      {"busy", [] { throw EServerBusyError("too many transfers waiting"); }, 503, "SERVER_DID_NOT_RESPOND",
       "too many transfers waiting, try later"},
      {"not supported", [] { throw ENotSupportedError(); }, 400, "NOT_SUPPORTED", "method not supported"},
      {"json", [] { throw EJSONParseException("[json.exception] at column 1"); }, 400, "VALIDATION_FAILED",
       "request body parsing error"},
      {"valid", [] { throw EValidError("invalid address \"from\""); }, 400, "VALIDATION_FAILED",
       "invalid address \"from\""},
      {"auth", [] { throw EAuthError("x"); }, 400, "AUTHORIZATION_FAILED", "incorrect login or password"},
      {"key expired", [] { throw EKeyExpiredError("x"); }, 400, "KEY_EXPIRED", "key expired"},
      {"account exists", [] { throw EAccAlreadyExistsError("x"); }, 400, "ACCOUNT_ALREADY_EXISTS",
       "account already exists"},
      {"address", [] { throw EAddressNotExistsError("x"); }, 400, "ADDRESS_NOT_EXISTS",
       "the address does not exists"},
      {"funds", [] { throw EInsufficientFundsError("x"); }, 400, "INSUFFICIENT_FUNDS", "insufficient funds"},
      {"token exists", [] { throw ETokenAlreadyExists("x"); }, 400, "TOKEN_ALREADY_EXISTS",
       "account already exists"},
      {"same addresses", [] { throw ESameAddressesError(); }, 400, "SAME_ADDRESSES", ""},
      {"validator", [] { throw EValidatorDidNotAnswerError("x"); }, 500, "VALIDATOR_DID_NOT_ANSWER",
       "validator did not answer, try later"},
      {"smart", [] { throw ESmartNotExistsError("x"); }, 400, "SMARTCONTRACT_NOT_EXISTS",
       "smart contract does not exists"},
      {"smart info", [] { throw ENoInfoForThisSmartError("x"); }, 400, "NO_INFO_FOR_THIS_SMARTCONTRACT",
       "this smartcontract does not have the requested information"},
      {"account info", [] { throw ENoInfoForThisAccountError("x"); }, 500, "NO_INFO_FOR_THIS_ACCOUNT",
       "this account does not have the requested information"},
      {"socket", [] { throw ESocketError(""); }, 500, "SERVER_DID_NOT_RESPOND", "server did not respond, try later"},
      {"sign", [] { throw EInvalidSignError("x"); }, 400, "INVALID_SIGN", "signature not verified"},
      {"in progress", [] { throw ERequestInProgressError("x"); }, 400, "TRANSACTION_IN_PROGRESS",
       "the previous transaction has not yet been processed"},
      {"unknown", [] { throw EUnknownError("41"); }, 500, "UNKNOWN_ERROR", "unknown error with code 41"},
      // The last row: no blank after the colon, no class name.
      {"range", [] { throw ERangeError(); }, 500, "UNKNOWN_ERROR", "unknown error with message:Range check error"},
      {"overflow", [] { throw EIntOverflow(); }, 500, "UNKNOWN_ERROR", "unknown error with message:Integer overflow"},
      {"convert", [] { throw EConvertError("'x' is not a valid integer value"); }, 500, "UNKNOWN_ERROR",
       "unknown error with message:'x' is not a valid integer value"},
      // clang-format off
      {"assertion", [] { KELTO_ASSERT(false); }, 500, "UNKNOWN_ERROR", "unknown error with message:Assertion failure (FailureMapTest.cpp, line " + std::to_string(__LINE__) + ")"},
      // clang-format on
      {"classes of the core with no row", [] { throw EFileNotExistsError("gone"); }, 500, "UNKNOWN_ERROR",
       "unknown error with message:gone"},
      {"standard library", [] { throw std::runtime_error("disk full"); }, 500, "UNKNOWN_ERROR",
       "unknown error with message:disk full"},
      {"not an exception class", [] { throw 42; }, 500, "UNKNOWN_ERROR", "unknown error with message:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr error;
    try {
      c.raise();
    } catch (...) {
      error = std::current_exception();
    }
    // A lambda that threw nothing would leave error null; ASSERT stops the case there instead of
    // mapping a null pointer.
    ASSERT_TRUE(error);
    const TFailureAnswer answer = MapFailure(error);
    EXPECT_EQ(answer.Status, c.status);
    // The numeric code is compared through its name, so the test does not depend on the number
    // behind each name.
    EXPECT_EQ(GetStringErrorByCode(answer.Code), c.code);
    EXPECT_EQ(answer.Message, c.message);
  }
}

// Codes 0 to 19 have names, and 20 and above give an empty name, which the body carries as
// "error":"". The body escapes "/" as "\/" as well as quotes.
TEST(FailureMapTest, ErrorNamesAndBody) {
  EXPECT_EQ(GetStringErrorByCode(0), "UNKNOWN_ERROR");
  EXPECT_EQ(GetStringErrorByCode(19), "TICKER_IS_PROHIBITED");
  EXPECT_EQ(GetStringErrorByCode(20), "");
  EXPECT_EQ(GetStringErrorByCode(255), "");
  EXPECT_EQ(GetJSONErrorAsString(1, "unknown request"), R"({"error":"UNKNOWN_REQUEST","message":"unknown request"})");
  EXPECT_EQ(GetJSONErrorAsString(11, ""), R"({"error":"SAME_ADDRESSES","message":""})");
  EXPECT_EQ(GetJSONErrorAsString(4, "a/b \"c\""), R"({"error":"VALIDATION_FAILED","message":"a\/b \"c\""})");
  EXPECT_EQ(GetJSONErrorAsString(30, "x"), R"({"error":"","message":"x"})");
}

}  // namespace
}  // namespace kelto
