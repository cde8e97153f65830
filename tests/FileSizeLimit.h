// Limits the size of the files the test process writes, as a full disk would
// limit them: a write past the limit takes what fits and fails on the rest
// (SIGXFSZ ignored meanwhile). The limit and the signal's handling are put
// back at the end of the scope. It holds for every thread of the process.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace kelto::testing {

class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(uint64_t ABytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &FOldAction);
    ::getrlimit(RLIMIT_FSIZE, &FSaved);
    rlimit limited = FSaved;
    limited.rlim_cur = ABytes;
    FSet = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FSaved);
    ::sigaction(SIGXFSZ, &FOldAction, nullptr);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

  // Whether the limit could be set.
  bool Set() const { return FSet; }

 private:
  struct sigaction FOldAction {};
  rlimit FSaved{};
  bool FSet = false;
};

}  // namespace kelto::testing
