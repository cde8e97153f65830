// HttpGet: one GET over libcurl for the updater, a fresh handle per request.
// Only http and https are spoken, redirects included (at most 5, the final
// answer's status, reason and headers count); an https address is followed to
// https addresses only, so a redirect can never take away the certificate
// check. HTTP/1.1 is asked for, so the reason phrase of the status line is
// kept. A connection must be made within 30 s, a transfer that moves less than
// 1 byte/s for 60 s is cut and the whole request has TimeoutSeconds, so a
// stalled or trickling server cannot hold the updater forever. AStopped is
// polled about once a second and on every block of data and aborts the
// transfer when it says so; a name lookup still running then is left behind
// instead of waited for, so a stop never waits for a resolver.
//
// curl_global_init must have run before any thread calls HttpGet (the program
// entry does it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Exceptions.h"

namespace kelto {

struct THttpRequest {
  std::string Url;
  // Extra request headers, each "Name: value".
  std::vector<std::string> Headers;
  // Receives the body in blocks; may raise, which ends the transfer with that
  // failure.
  std::function<void(const char* AData, size_t ASize)> OnData;
  // True when the transfer must be abandoned (the updater is stopping).
  std::function<bool()> Stopped;
  // A CA bundle for https; empty means the system store.
  std::string CAInfo;
  // The whole request, connection and body included, in seconds.
  long TimeoutSeconds = 60;
  // A body announced larger than this is refused before it comes (0: no
  // limit); OnData enforces the limit for a body of unannounced length.
  uint64_t MaxSize = 0;
};

struct THttpResponse {
  long Status = 0;
  std::string Reason;   // the final status line's reason phrase; may be empty
  std::string Expires;  // the final answer's "Expires" header; empty when absent
  std::string LastModified;  // the final answer's "Last-Modified" header; empty when absent
};

// A body announced larger than THttpRequest::MaxSize.
class EBodyTooLarge : public Exception {
 public:
  using Exception::Exception;
};

// Raises Exception with the client's message on a transport failure,
// EBodyTooLarge for a body announced beyond MaxSize, EUpdateStopped when
// Stopped said so, or what OnData raised.
THttpResponse HttpGet(const THttpRequest& ARequest);

// True when the address's scheme is https (letter case ignored).
bool IsHttpsAddress(const std::string& AUrl);

// Prepares libcurl for use from several threads; call once before any thread starts.
void InitHttpClient();

}  // namespace kelto
