// The failure map of the HTTP API: which HTTP status, error code and message
// answer a failure raised while a request was dispatched. The rows are tried
// in order and the first whose exception class the failure belongs to wins,
// so a class must come before any class it derives from.
//
// Requires nothing; safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kelto {

// One row's answer: the HTTP status, the error code and the message of the
// JSON error body.
struct TFailureAnswer {
  int32_t Status;
  uint8_t Code;
  std::string Message;
};

// An exception of no known class (not even std::exception) takes the last row
// with an empty message.
TFailureAnswer MapFailure(std::exception_ptr AError);

}  // namespace kelto
