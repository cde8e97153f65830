// The HTTP API's framing check over any request head. Beside the sanitizers it
// checks what the check promises: 0, 400 or 413 only; a bound on the body
// changes nothing but 413 (a head refused as malformed under one bound is
// refused so under any); and a head accepted whole holds no NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Web/RequestFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view head(reinterpret_cast<const char*>(AData), ASize);
  // The HTTP server's own bound, and a small one so that 413 is reached too.
  const int large = kelto::CheckRequestFraming(head, size_t(1) << 20);
  const int small = kelto::CheckRequestFraming(head, 16);
  for (const int status : {large, small})
    if (status != 0 && status != 400 && status != 413) std::abort();
  if (small == 0 && large != 0) std::abort();
  if (large == 413 && small != 413) std::abort();
  if ((large == 400) != (small == 400)) std::abort();
  // Without an empty line the check reads every byte.
  if (large == 0 && head.find("\r\n\r\n") == std::string_view::npos && head.find('\0') != std::string_view::npos)
    std::abort();
  return 0;
}
