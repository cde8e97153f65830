// The core's error classes: failures a user can cause or should see. Each
// derives directly from Exception and from no other class here, so the HTTP
// failure map can tell every one of them apart by its own row.
#pragma once

#include "Platform/Exceptions.h"

namespace kelto {

// Each class here inherits Exception's constructors, so a message is passed as Exception takes it;
// the added default constructor passes an empty text instead.
class EVersionDidNotMatchError : public Exception {
 public:
  using Exception::Exception;
  EVersionDidNotMatchError() : Exception(std::string()) {}
};

class EReceiveTimeout : public Exception {
 public:
  using Exception::Exception;
  EReceiveTimeout() : Exception(std::string()) {}
};

// The interface maps a URKError answer whose code has no class of its own to this one.
class EUnknownError : public Exception {
 public:
  using Exception::Exception;
  EUnknownError() : Exception(std::string()) {}
};

// Like every class here, it derives straight from Exception, so a handler that catches one of them
// catches none of the others.
class ENotFoundError : public Exception {
 public:
  using Exception::Exception;
  ENotFoundError() : Exception(std::string()) {}
};

class ENotSupportedError : public Exception {
 public:
  using Exception::Exception;
  ENotSupportedError() : Exception(std::string()) {}
};

// The interface raises this for rejected input text, such as a seed phrase that is not twelve
// parts at single blanks, or an address or key text in a transfer.
class EValidError : public Exception {
 public:
  using Exception::Exception;
  EValidError() : Exception(std::string()) {}
};

class EAccAlreadyExistsError : public Exception {
 public:
  using Exception::Exception;
  EAccAlreadyExistsError() : Exception(std::string()) {}
};

class EAuthError : public Exception {
 public:
  using Exception::Exception;
  EAuthError() : Exception(std::string()) {}
};

class EKeyExpiredError : public Exception {
 public:
  using Exception::Exception;
  EKeyExpiredError() : Exception(std::string()) {}
};

class EAddressNotExistsError : public Exception {
 public:
  using Exception::Exception;
  EAddressNotExistsError() : Exception(std::string()) {}
};

class EInsufficientFundsError : public Exception {
 public:
  using Exception::Exception;
  EInsufficientFundsError() : Exception(std::string()) {}
};

class ETokenAlreadyExists : public Exception {
 public:
  using Exception::Exception;
  ETokenAlreadyExists() : Exception(std::string()) {}
};

// A transfer whose sender and receiver addresses are equal raises this before any signing.
class ESameAddressesError : public Exception {
 public:
  using Exception::Exception;
  ESameAddressesError() : Exception(std::string()) {}
};

class ESmartNotExistsError : public Exception {
 public:
  using Exception::Exception;
  ESmartNotExistsError() : Exception(std::string()) {}
};

class ENoInfoForThisSmartError : public Exception {
 public:
  using Exception::Exception;
  ENoInfoForThisSmartError() : Exception(std::string()) {}
};

// A URKError answer with code 41504 maps to this class.
class EValidatorDidNotAnswerError : public Exception {
 public:
  using Exception::Exception;
  EValidatorDidNotAnswerError() : Exception(std::string()) {}
};

class ENoInfoForThisAccountError : public Exception {
 public:
  using Exception::Exception;
  ENoInfoForThisAccountError() : Exception(std::string()) {}
};

class EFileNotExistsError : public Exception {
 public:
  using Exception::Exception;
  EFileNotExistsError() : Exception(std::string()) {}
};

class EDownloadingNotFinished : public Exception {
 public:
  using Exception::Exception;
  EDownloadingNotFinished() : Exception(std::string()) {}
};

// A URKError answer with code 41502 maps to this class; the interface reports that code when a
// payload's signature does not verify.
class EInvalidSignError : public Exception {
 public:
  using Exception::Exception;
  EInvalidSignError() : Exception(std::string()) {}
};

class ERequestInProgressError : public Exception {
 public:
  using Exception::Exception;
  // A default-built instance carries an empty message, so a handler that needs text must rely on
  // the class, not on what it returns.
  ERequestInProgressError() : Exception(std::string()) {}
};

// Too many requests of one kind are waiting already (transfers for their
// archiver): refused at once rather than queued.
class EServerBusyError : public Exception {
 public:
  using Exception::Exception;
  EServerBusyError() : Exception(std::string()) {}
};

class ETickerIsProhibitedError : public Exception {
 public:
  using Exception::Exception;
  // Built with the same two constructors as the rest, so it takes its own row in the failure map
  // like any other class here.
  ETickerIsProhibitedError() : Exception(std::string()) {}
};

}  // namespace kelto
