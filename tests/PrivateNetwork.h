// Enters a new network namespace with only its loopback, brought up: nothing
// a test's node asks there can be answered from outside the test. Needs the
// right to (root); false when it cannot be made. It moves the calling thread
// only, so call it in a single-threaded process (a forked child, or before
// main starts any thread).
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

inline bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (s >= 0) close(s);
  return up;
}
