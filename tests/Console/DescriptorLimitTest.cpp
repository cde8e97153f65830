// The node raises its soft descriptor limit to the hard one at start, so that
// a thousand peers leave room for its chain files, its log and its API.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Console/NodeProcess.h"

namespace kelto::testing {
namespace {

// "Max open files" of a process's limits: soft and hard, as written there.
std::pair<std::string, std::string> OpenFilesLimits(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(DescriptorLimit, TheNodeRaisesItsSoftLimitToTheHardOne) {
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower under";
  // The node inherits a low soft limit, as from a usual shell.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TTempFolder tmp;
  const std::string home = tmp.Path() + "node";
  const std::string program = LinkNodeInto(home);
  WriteWholeFile(home + "/settings.ini", QuietSettings());
  NodeProcess node(program, {}, home);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(node.WaitForLine("Lite node is running. Press Ctrl-C to stop.")) << node.Output() << node.Errors();
  const auto [soft, hard] = OpenFilesLimits(node.Pid());
  EXPECT_NE(soft, "256");
  EXPECT_EQ(soft, hard);
  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace kelto::testing
