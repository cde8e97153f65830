// The node client's rules that need no network: pool entries and the
// reconnection schedule.
#include <gtest/gtest.h>

#include "Net/NetClient.h"
#include "Net/NetClientConnection.h"
#include "Platform/Exceptions.h"

namespace kelto {
namespace {

// Entries split at the first colon: the host is kept exactly as written, even when empty or
// space-led, and any third field is ignored; "h:$C350" shows the port also accepts hex with a
// dollar prefix.
TEST(NodeEntry, HostAndPortOrTheStartUpFailure) {
  const struct {
    const char* entry;
    // A null host marks a case where parsing must throw the exception whose message is in error.
    const char* host;  // null: fails
    int port;
    const char* error;
  } cases[] = {
      {"10.0.0.1:50000", "10.0.0.1", 50000, nullptr},
      {"10.0.0.1:50000:7", "10.0.0.1", 50000, nullptr},
      {"archiver.example:0", "archiver.example", 0, nullptr},
      {"h:65535", "h", 65535, nullptr},
      {"h:$C350", "h", 50000, nullptr},
      {"h: 42", "h", 42, nullptr},
      {" b:1", " b", 1, nullptr},
      {":1", "", 1, nullptr},
      {"10.0.0.1", nullptr, 0, "Range check error"},
      {"", nullptr, 0, "Range check error"},
      {"h:65536", nullptr, 0, "Range check error"},
      {"h:-1", nullptr, 0, "Range check error"},
      {"h:", nullptr, 0, "'' is not a valid integer value"},
      {"h:port", nullptr, 0, "'port' is not a valid integer value"},
      {"h:80 ", nullptr, 0, "'80 ' is not a valid integer value"},
      {"h:99999999999", nullptr, 0, "'99999999999' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    if (c.host) {
      const TNodeEntry e = ParseNodeEntry(c.entry);
      EXPECT_EQ(e.Host, c.host);
      EXPECT_EQ(e.Port, c.port);
      continue;
    }
    // The two exception types separate the failures: a missing colon or a port outside 0 to 65535
    // gives ERangeError, while port text that is not an integer gives EConvertError, including
    // "99999999999", which overflows before any range check.
    try {
      ParseNodeEntry(c.entry);
      ADD_FAILURE() << "parsed";
    } catch (const ERangeError& e) {
      EXPECT_STREQ(e.what(), c.error);
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// With the default 1000 ms base, failure n waits base times 2 to the power n, so n=1 gives 2000,
// and the wait stops growing at n=9 (512000).
TEST(Reconnection, WaitsDoubleUpTo512TimesTheBaseAndWarnFromTheTenthFailure) {
  const TNetTimeouts t;
  std::vector<int64_t> waits;
  std::vector<bool> warns;
  for (uint32_t n = 1; n <= 12; ++n) {
    waits.push_back(ReconnectWait(t, n).count());
    warns.push_back(ReconnectWarns(n));
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 512000, 512000,
                                         512000, 512000}));
  EXPECT_EQ(warns, (std::vector<bool>{false, false, false, false, false, false, false, false, false, true, true,
                                      true}));
  // A huge failure count must still give the capped wait rather than overflowing the doubling.
  EXPECT_EQ(ReconnectWait(t, 4000000000u).count(), 512000);
  TNetTimeouts fast;
  fast.BackoffBase = std::chrono::milliseconds(1);
  // A base of 1 ms shows the wait scales with BackoffBase: 1 times 2 to the power 3 gives 8.
  EXPECT_EQ(ReconnectWait(fast, 3).count(), 8);
}

}  // namespace
}  // namespace kelto
