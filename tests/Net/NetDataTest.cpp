/*
 * Tests the node pool. Entries are kept in case-folded order, and an entry that differs only in
 * case from one already present is dropped, so the first spelling stays. Adding one entry at a
 * time and adding the whole list give the same pool. Random picks reach every entry, and
 * GetAnotherNodeToConnect avoids the exact current entry when another exists. InitNetData creates
 * the global pool only once.
 */
#include "Net/NetData.h"

#include <gtest/gtest.h>

#include <set>

#include "Platform/Exceptions.h"

namespace kelto {
namespace {

using V = std::vector<std::string>;

// Adds entries one at a time in the given order, so for case-only duplicates the earliest spelling
// is the one kept.
TNodesConnectManager PoolOf(const V& entries) {
  TNodesConnectManager pool;
  for (const auto& e : entries) pool.AddNodeToPool(e);
  return pool;
}

TEST(NodesPool, KeepsEntriesSortedAndUniqueRegardlessOfCase) {
  // Comparison folds letters to upper case, so '_' sorts after 'Z': "ax", "Bx", "_x" is the folded
  // order A, B, _.
  const struct {
    const char* name;
    V added;
    V expected;
  } cases[] = {
      {"sorted on insert", {"10.0.0.2:50000", "10.0.0.1:50000"}, {"10.0.0.1:50000", "10.0.0.2:50000"}},
      {"case-only duplicate ignored, first kept", {"Host:1", "HOST:1", "host:1"}, {"Host:1"}},
      {"leading blank is another entry", {"10.0.0.1:1", " 10.0.0.1:1"}, {" 10.0.0.1:1", "10.0.0.1:1"}},
      {"empty entry kept once", {"a:1", "", ""}, {"", "a:1"}},
      {"letters fold to upper case", {"_x:1", "ax:1", "Bx:1"}, {"ax:1", "Bx:1", "_x:1"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pool = PoolOf(c.added);
    EXPECT_EQ(pool.GetNodesArray(), c.expected);
    EXPECT_EQ(pool.IsPoolEmpty(), c.expected.empty());
    // The whole list at once gives the same pool.
    TNodesConnectManager bulk;
    bulk.AddNodesToPool(c.added);
    EXPECT_EQ(bulk.GetNodesArray(), c.expected);
  }
  // Added to a pool that has entries, the present spellings stay.
  auto pool = PoolOf({"Host:1", "b:2"});
  // Only "c:3" and "a:0" are new; "HOST:1", "B:2" and the later "C:3" match present entries and
  // are dropped, and "Host:1" sorts last because H folds after C.
  pool.AddNodesToPool({"c:3", "HOST:1", "B:2", "a:0", "C:3"});
  EXPECT_EQ(pool.GetNodesArray(), (V{"a:0", "b:2", "c:3", "Host:1"}));
}

TEST(NodesPool, RandomPicks) {
  EXPECT_EQ(PoolOf({}).GetNodeToConnect(), "");
  EXPECT_EQ(PoolOf({"a:1"}).GetNodeToConnect(), "a:1");

  const auto three = PoolOf({"a:1", "b:2", "c:3"});
  std::set<std::string> seen;
  // With 200 draws, a given entry of three is missed with chance (2/3)^200, so a missing entry
  // means a pick that never returns it.
  for (int i = 0; i < 200; ++i) seen.insert(three.GetNodeToConnect());
  EXPECT_EQ(seen, (std::set<std::string>{"a:1", "b:2", "c:3"}));
}

TEST(NodesPool, AnotherNodeDiffersFromTheCurrentOne) {
  try {
    PoolOf({}).GetAnotherNodeToConnect("a:1");
    ADD_FAILURE() << "no error on an empty pool";
  } catch (const EListError& e) {
    // Unlike GetNodeToConnect, which returns an empty string, an empty pool throws here.
    EXPECT_EQ(e.Message(), "List index out of bounds (0)");
  }
  // One entry: that entry, whatever the current one.
  EXPECT_EQ(PoolOf({"a:1"}).GetAnotherNodeToConnect("a:1"), "a:1");
  EXPECT_EQ(PoolOf({"a:1"}).GetAnotherNodeToConnect("z:9"), "a:1");

  const auto two = PoolOf({"A:1", "B:2"});
  for (int i = 0; i < 50; ++i) EXPECT_EQ(two.GetAnotherNodeToConnect("A:1"), "B:2");
  // The comparison is exact: "a:1" is not "A:1", so both entries can come back.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(two.GetAnotherNodeToConnect("a:1"));
  EXPECT_EQ(seen, (std::set<std::string>{"A:1", "B:2"}));
}

TEST(NetGlobals, InitMakesOnePoolOnce) {
  InitNetData();
  TNodesConnectManager* first = Nodes;
  ASSERT_NE(first, nullptr);
  InitNetData();
  EXPECT_EQ(Nodes, first);
}

}  // namespace
}  // namespace kelto
