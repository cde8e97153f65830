// The core's tests run the core as a node does, its updater included, which
// asks the manifest address compiled into the build: a loopback address that
// must belong to this test program alone, never to whatever answers on this
// machine. So the whole program moves into a network namespace of its own,
// with only its loopback, before main starts any test or thread. That needs
// root; elsewhere the program stays where it is.
#include "PrivateNetwork.h"

namespace {

[[maybe_unused]] const bool kInOwnNetwork = EnterPrivateNetwork();

}  // namespace
