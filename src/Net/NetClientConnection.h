// TClientConnection: the node client's link to one archiver.
#pragma once

#include <cstdint>

namespace kelto {

// Every wait of a client link, in milliseconds; tests shrink them.
struct TClientTimings {
  uint32_t ReconnectBaseMs = 1000;  // the wait after the n-th failure is base * 2^min(n, 9)
  uint32_t PingIntervalMs = 50;     // Pong to the next Ping
  uint32_t PollIntervalMs = 50;     // an answer to the next poll of its chain
  uint32_t RefusedPollMs = 5000;    // a refused answer to the next poll of its chain
  uint32_t ConnectTimeoutMs = 10000;
};

// Reconnection after a lost link: the first attempt at once; after the n-th
// failed attempt in a row (n from 1) the link waits ReconnectWaitMs(n), and
// from the tenth failure on it says so on the console each time.
uint64_t ReconnectWaitMs(const TClientTimings& ATimings, uint32_t AFailedAttempts);
inline bool ReconnectWarns(uint32_t AFailedAttempts) { return AFailedAttempts >= 10; }

}  // namespace kelto
