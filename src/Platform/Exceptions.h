// The error family of the node. Every failure the node reports is an Exception
// carrying a UTF-8 message; the platform-level classes below have fixed texts
// because those texts reach the log, HTTP clients and peers verbatim.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kelto {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }

 private:
  std::string FMessage;
};

// Text that is not integer, boolean or hexadecimal text.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

class ERangeError : public Exception {
 public:
  ERangeError() : Exception("Range check error") {}
};

class EIntOverflow : public Exception {
 public:
  EIntOverflow() : Exception("Integer overflow") {}
};

// Message: "Assertion failure (<file base name>, line <n>)".
class EAssertionFailed : public Exception {
 public:
  EAssertionFailed(const char* file, int line);
  // Message: "<text> (<file base name>, line <n>)".
  EAssertionFailed(const std::string& text, const char* file, int line);
};

// A list accessed outside its entries.
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// File stream failures; EFOpenError and EFCreateError are siblings so a
// handler can take one without the other.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EInOutError : public Exception {
 public:
  using Exception::Exception;
};

class ESocketError : public Exception {
 public:
  using Exception::Exception;
};

class EJSONParseException : public Exception {
 public:
  using Exception::Exception;
};

// The base name of a source path, so that build folders never show in messages.
const char* SourceBaseName(const char* path) noexcept;

}  // namespace kelto

// Checks an invariant; a failure raises EAssertionFailed naming this file and line.
#define KELTO_ASSERT(cond)                                      \
  do {                                                          \
    if (!(cond)) throw ::kelto::EAssertionFailed(__FILE__, __LINE__); \
  } while (0)

// As KELTO_ASSERT, with a text of its own in place of "Assertion failure".
#define KELTO_ASSERT_MSG(cond, text)                                        \
  do {                                                                      \
    if (!(cond)) throw ::kelto::EAssertionFailed((text), __FILE__, __LINE__); \
  } while (0)
