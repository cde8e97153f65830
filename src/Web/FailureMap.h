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

// The code and message of the JSON error body of a request refused before it
// reaches the dispatcher, by the status it is refused with: a badly framed or
// unreadable head (400), a body too large (413), a target too long (414),
// a transfer or content coding the node does not take (411, 415), a range it
// cannot parse (416), no room for the connection (503), a failure of the
// answer itself (500). Any other status of 500 and above is an unknown error,
// any other below it a request that failed validation.
TFailureAnswer MapRefusal(int32_t AStatus);

}  // namespace kelto
