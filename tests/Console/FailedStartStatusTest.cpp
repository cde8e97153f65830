// A start that fails is no success to whoever started the node: a service
// manager, which gives it no terminal, sees status 1 at once.
#include <gtest/gtest.h>
#include <signal.h>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"

namespace kelto::testing {
namespace {

const char kRunning[] = "Lite node is running. Press Ctrl-C to stop.";

// A second node started in the folder of a running one, as a service manager
// or an operator might, with standard input at its end (/dev/null): the peer
// port is taken, whether or not the HTTP API runs; the second node reports it
// and ends with status 1, and the first runs on.
TEST(FailedStartStatus, ASecondNodeInTheSameFolderFailsOnThePeerPortWithStatusOne) {
  TPrivateNetwork network;
  NEED_PRIVATE_NETWORK(network.Available());
  for (const bool http : {false, true}) {
    SCOPED_TRACE(http ? "with the HTTP API" : "without the HTTP API");
    TTempFolder tmp;
    const std::string program = LinkNodeInto(tmp.Path());
    // The default peer port; the API's default port when it runs.
    WriteWholeFile(tmp.Path() + "settings.ini", std::string("[connections]\nlisten_to=0.0.0.0:50000\nnodes=[]\n\n") +
                                                    "[http]\nenabled=" + (http ? "True" : "False") + "\nport=8917\n");
    NodeProcess first(program, {}, tmp.Path(), "", &network);
    ASSERT_TRUE(first.WaitForLine(kRunning)) << first.Output() << first.Errors();

    NodeProcess second(program, {}, tmp.Path(), "/dev/null", &network);
    EXPECT_EQ(second.Wait(), 1) << second.Output() << second.Errors();
    const std::string tail = "\nCannot listen on 0.0.0.0:50000: Address already in use\nPress Enter to exit\n\n";
    const std::string out = second.Output();
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_EQ(out.find(kRunning), std::string::npos) << out;
    EXPECT_EQ(second.Errors(), "");

    EXPECT_FALSE(first.Exited());
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0) << first.Output();
  }
}

}  // namespace
}  // namespace kelto::testing
