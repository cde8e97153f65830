// The peer network's lines in the process-wide log: the four traffic lines
// (a request sent or received, an answer sent or received), each naming the
// peer as "<ip:port>", and its error lines. A failure to log is dropped: a
// full disk must not take a link down. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/Text.h"

namespace kelto::NetLog {

// "<address>[my][code ID id]: payload", a request this node sends.
void RequestSent(const std::string& AAddress, uint8_t ACode, int64_t AID, const uint8_t* APayload, size_t ASize);
// "<address>[my][ID id]: payload", a logged answer to one of this node's requests.
void AnswerReceived(const std::string& AAddress, int64_t AID, const TBytes& APayload);
// "<address>[code ID:id]: payload", a request a peer sends.
void RequestReceived(const std::string& AAddress, uint8_t ACode, int64_t AID, const TBytes& APayload);
// "<address>[ID id]: payload", a logged answer this node sends.
void AnswerSent(const std::string& AAddress, int64_t AID, const uint8_t* APayload, size_t ASize);
// An error line.
void Error(const std::string& AText) noexcept;

}  // namespace kelto::NetLog
