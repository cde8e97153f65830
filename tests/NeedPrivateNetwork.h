// Whole-process tests run their nodes in a network namespace of their own
// (Console/NodeProcess.h, Update/UpdateTestKit.h). Making one needs root, so
// without root such a test skips; a suite running as root that cannot make
// one would lose those tests silently, so there the test fails instead.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

// In a test body or a fixture's SetUp: goes on when AAvailable holds; else
// fails the test as root and skips it otherwise, returning from the function.
#define NEED_PRIVATE_NETWORK(AAvailable)                                                        \
  if (AAvailable) {                                                                             \
  } else if (::geteuid() == 0)                                                                  \
    GTEST_FAIL() << "running as root, yet no private network namespace could be made";         \
  else                                                                                          \
    GTEST_SKIP() << "no private network namespace here (it needs root)"
