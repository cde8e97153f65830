// A start that fails is no success to whoever started the node: status 1.
// Only a person at a console is waited for, and a stop always works.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>

#include "Console/NodeProcess.h"
#include "NeedPrivateNetwork.h"

namespace kelto::testing {
namespace {

using Clock = std::chrono::steady_clock;

const char kRunning[] = "Lite node is running. Press Ctrl-C to stop.";
// Settings the core cannot even be made with: the start fails at once.
const char kBrokenSettings[] = "[http]\nenabled=yes\nport=1\n";
const char kBrokenOutput[] = "'yes' is not a valid boolean value\nPress Enter to exit\n\n";
// How long an end "at once" may take on a machine that is busy.
constexpr auto kAtOnce = std::chrono::seconds(5);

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

// Nobody presses Enter on a pipe that a script or a remote shell keeps open,
// nor on any other input that is no terminal: the node ends at once, without
// reading it (so a folder, which cannot be read, is no error either).
TEST(FailedStartStatus, WithoutATerminalTheNodeEndsAtOnce) {
  TTempFolder tmp;
  const std::string program = LinkNodeInto(tmp.Path());
  WriteWholeFile(tmp.Path() + "settings.ini", kBrokenSettings);
  for (const std::string& input : {std::string() /* a pipe left open */, std::string("/dev/null"), tmp.Path()}) {
    SCOPED_TRACE(input.empty() ? "a pipe left open" : input);
    NodeProcess node(program, {}, tmp.Path(), input);
    EXPECT_EQ(node.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kAtOnce).count()), 1);
    EXPECT_EQ(node.Output(), kBrokenOutput);
    EXPECT_EQ(node.Errors(), "");
  }
}

struct WaitEnd {
  const char* name;
  std::function<void(NodeProcess&)> end;
};

void PrintTo(const WaitEnd& w, std::ostream* os) { *os << w.name; }

class FailedStartOnATerminal : public ::testing::TestWithParam<WaitEnd> {};

// At a console the node waits for Enter after a failed start; Enter, the end
// of input, Ctrl-C typed there and SIGINT or SIGTERM from elsewhere each end
// the wait at once, with status 1.
TEST_P(FailedStartOnATerminal, WaitsForEnterAndEndsAtOnceWhenStopped) {
  TTempFolder tmp;
  const std::string program = LinkNodeInto(tmp.Path());
  WriteWholeFile(tmp.Path() + "settings.ini", kBrokenSettings);
  NodeProcess node(program, {}, tmp.Path(), kTerminal);
  ASSERT_TRUE(node.WaitForLine("Press Enter to exit")) << node.Output() << node.Errors();
  ASSERT_TRUE(node.WaitUntilReadingInput()) << node.Output() << node.Errors();
  // What is typed without Enter does not end the wait.
  node.Type("abc");
  EXPECT_TRUE(node.WaitUntilReadingInput()) << node.Output() << node.Errors();
  EXPECT_FALSE(node.Exited());

  const auto endedAt = Clock::now();
  GetParam().end(node);
  EXPECT_EQ(node.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kAtOnce).count() * 2), 1);
  EXPECT_LT(Clock::now() - endedAt, kAtOnce);
  EXPECT_EQ(node.Output(), kBrokenOutput);
  EXPECT_EQ(node.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FailedStartOnATerminal,
    ::testing::Values(WaitEnd{"Enter", [](NodeProcess& n) { n.Type("\n"); }},
                      // The first Ctrl-D hands over what was typed, the second ends the input.
                      WaitEnd{"EndOfInput", [](NodeProcess& n) { n.Type("\x04\x04"); }},
                      WaitEnd{"CtrlC", [](NodeProcess& n) { n.Type("\x03"); }},
                      WaitEnd{"SIGINT", [](NodeProcess& n) { n.Signal(SIGINT); }},
                      WaitEnd{"SIGTERM", [](NodeProcess& n) { n.Signal(SIGTERM); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelto::testing
