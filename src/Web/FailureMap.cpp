/*
 * Maps a failure to the status, error code and message of the JSON error answer. MapFailure
 * rethrows the exception_ptr to recover the exception as a std::exception pointer, or null when it
 * has no such base. MapKnownFailure walks the table until a row's class test matches, then builds
 * the message by that row's rule. MapRefusal covers requests refused before dispatch, by status
 * alone.
 */
#include "Web/FailureMap.h"

#include "Core/AppExceptions.h"
#include "Platform/Exceptions.h"
#include "Web/serverTypes.h"

namespace kelto {

namespace {

// dynamic_cast matches E and every class derived from it; a null AError matches no row.
template <typename E>
bool IsA(const std::exception* AError) {
  return dynamic_cast<const E*>(AError) != nullptr;
}

// Fixed answers the row's text, Own the exception's what(), FixedThenOwn the row's text followed
// directly by what().
enum class TMessageRule { Fixed, Own, FixedThenOwn };

struct TFailureRow {
  bool (*Matches)(const std::exception*);
  int32_t Status;
  TApiErrorCode Code;
  TMessageRule Rule;
  const char* Text;
};

// The final std::exception row matches any non-null failure, so no row placed after it could ever
// be reached.
const TFailureRow kFailureMap[] = {
    {IsA<ENotFoundError>, 404, aeUnknownRequest, TMessageRule::Fixed, "unknown request"},
    {IsA<EDownloadingNotFinished>, 503, aeLoadingOfBlocksIsNotFinished, TMessageRule::Fixed,
     "please wait until the blocks are loaded"},
    // Too many transfers wait for their archiver: the same advice as when it
    // does not answer, refused at once.
    {IsA<EServerBusyError>, 503, aeServerDidNotRespond, TMessageRule::Fixed,
     "too many transfers waiting, try later"},
    {IsA<ENotSupportedError>, 400, aeNotSupported, TMessageRule::Fixed, "method not supported"},
    {IsA<EJSONParseException>, 400, aeValidationFailed, TMessageRule::Fixed, "request body parsing error"},
    {IsA<EValidError>, 400, aeValidationFailed, TMessageRule::Own, ""},
    {IsA<EAuthError>, 400, aeAuthorizationFailed, TMessageRule::Fixed, "incorrect login or password"},
    {IsA<EKeyExpiredError>, 400, aeKeyExpired, TMessageRule::Fixed, "key expired"},
    {IsA<EAccAlreadyExistsError>, 400, aeAccountAlreadyExists, TMessageRule::Fixed, "account already exists"},
    {IsA<EAddressNotExistsError>, 400, aeAddressNotExists, TMessageRule::Fixed, "the address does not exists"},
    {IsA<EInsufficientFundsError>, 400, aeInsufficientFunds, TMessageRule::Fixed, "insufficient funds"},
    {IsA<ETokenAlreadyExists>, 400, aeTokenAlreadyExists, TMessageRule::Fixed, "account already exists"},
    {IsA<ESameAddressesError>, 400, aeSameAddresses, TMessageRule::Own, ""},
    {IsA<EValidatorDidNotAnswerError>, 500, aeValidatorDidNotAnswer, TMessageRule::Fixed,
     "validator did not answer, try later"},
    {IsA<ESmartNotExistsError>, 400, aeSmartcontractNotExists, TMessageRule::Fixed,
     "smart contract does not exists"},
    {IsA<ENoInfoForThisSmartError>, 400, aeNoInfoForThisSmartcontract, TMessageRule::Fixed,
     "this smartcontract does not have the requested information"},
    {IsA<ENoInfoForThisAccountError>, 500, aeNoInfoForThisAccount, TMessageRule::Fixed,
     "this account does not have the requested information"},
    {IsA<ESocketError>, 500, aeServerDidNotRespond, TMessageRule::Fixed, "server did not respond, try later"},
    {IsA<EInvalidSignError>, 400, aeInvalidSign, TMessageRule::Fixed, "signature not verified"},
    {IsA<ERequestInProgressError>, 400, aeTransactionInProgress, TMessageRule::Fixed,
     "the previous transaction has not yet been processed"},
    {IsA<EUnknownError>, 500, aeUnknownError, TMessageRule::FixedThenOwn, "unknown error with code "},
    // Any other failure, whatever its origin (ours, the standard library's).
    {IsA<std::exception>, 500, aeUnknownError, TMessageRule::FixedThenOwn, "unknown error with message:"},
};

// Example: an EValidError whose what() is "bad amount" answers 400, aeValidationFailed and "bad
// amount".
TFailureAnswer MapKnownFailure(const std::exception* AError) {
  for (const auto& row : kFailureMap) {
    if (!row.Matches(AError)) continue;
    std::string message;
    switch (row.Rule) {
      case TMessageRule::Fixed: message = row.Text; break;
      case TMessageRule::Own: message = AError->what(); break;
      // No separator is added: a std::runtime_error("disk full") reaching the last row gives
      // "unknown error with message:disk full".
      case TMessageRule::FixedThenOwn: message = std::string(row.Text) + AError->what(); break;
    }
    return TFailureAnswer{row.Status, row.Code, std::move(message)};
  }
  // Reached only for a null AError, since the std::exception row matches every other pointer; the
  // message has nothing appended.
  return TFailureAnswer{500, aeUnknownError, "unknown error with message:"};
}

}  // namespace

// Statuses outside the switch fall to the two lines below: 404 answers aeValidationFailed and
// "malformed request", while 502 answers aeUnknownError and "unknown error".
TFailureAnswer MapRefusal(int32_t AStatus) {
  switch (AStatus) {
    case 400: return TFailureAnswer{AStatus, aeValidationFailed, "malformed request"};
    case 411: return TFailureAnswer{AStatus, aeNotSupported, "transfer coding not supported"};
    case 413: return TFailureAnswer{AStatus, aeValidationFailed, "request too large"};
    case 414: return TFailureAnswer{AStatus, aeValidationFailed, "request target too long"};
    case 415: return TFailureAnswer{AStatus, aeNotSupported, "content coding not supported"};
    case 416: return TFailureAnswer{AStatus, aeValidationFailed, "malformed range"};
    case 503: return TFailureAnswer{AStatus, aeServerDidNotRespond, "too many connections, try later"};
    default: break;
  }
  if (AStatus >= 500) return TFailureAnswer{AStatus, aeUnknownError, "unknown error"};
  return TFailureAnswer{AStatus, aeValidationFailed, "malformed request"};
}

TFailureAnswer MapFailure(std::exception_ptr AError) {
  try {
    // Catching by reference to std::exception keeps the concrete type, so the table's dynamic_cast
    // tests still see derived classes.
    std::rethrow_exception(AError);
  } catch (const std::exception& e) {
    return MapKnownFailure(&e);
  } catch (...) {
    return MapKnownFailure(nullptr);
  }
}

}  // namespace kelto
