// Keeps secrets out of the HTTP API's log lines: the values of "private_key"
// and "seed_phrase" show as "***", whether they come in a request's query or
// go out in an answer. Everything else is logged as it is.
//
// Requires nothing; pure functions, safe from any thread.
#pragma once

#include <string>

namespace kelto {

// The request line for the log: method, target and version joined by blanks,
// with the values of secret query parameters replaced by "***". A parameter
// name is compared URL-decoded and without regard to case, as a client could
// spell it either way.
std::string MaskRequestLine(const std::string& AMethod, const std::string& ATarget, const std::string& AVersion);

// The answer for the log, with the text values of secret members replaced by
// "***". It relies on the answers being compact JSON of our own writer, where
// a member name follows "{" or "," and an unescaped quotation mark only ever
// delimits a text.
std::string MaskAnswer(std::string AJson);

}  // namespace kelto
