// The core's tests run the core as a node does, its updater included, which
// asks the manifest address compiled into the build: a loopback address that
// must belong to this test program alone, never to whatever answers on this
// machine. So the whole program moves into a network namespace of its own,
// with only its loopback, before main starts any test or thread. That needs
// root; elsewhere the program stays where it is.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

bool EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return up;
}

[[maybe_unused]] const bool kInOwnNetwork = EnterOwnNetwork();

}  // namespace
