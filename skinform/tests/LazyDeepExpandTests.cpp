// Opening every level below an item, lazily: one item per step, breadth
// first, nothing below an item the tree keeps shut, a stop at any time and
// at the limit; over a tree that grows without end (each item lists two
// more, as two links to their own folder do) it ends all the same.
#include "skinform/core/LazyDeepExpand.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using Deep = skinform::CLazyDeepExpand<std::string>;

// A tree of names: "r" holds "r0" and "r1", each of those two more, down to
// `depth` characters past the root; `shut` names are kept shut.
struct NamedTree {
  std::size_t depth = 3;
  std::set<std::string> shut;
  std::vector<std::string> opened;
  std::map<std::string, int> listed;
  Deep::Hooks Hooks() {
    return {[this](const std::string& item) {
              opened.push_back(item);
              ++listed[item];
              return shut.count(item) == 0;
            },
            [this](const std::string& item) {
              std::vector<std::string> children;
              if (item.size() <= depth)
                for (const char* c : {"0", "1"}) children.push_back(item + c);
              return children;
            },
            {}};
  }
};

TEST(LazyDeepExpandTest, OneItemAStepBreadthFirstNothingBelowAShutItem) {
  NamedTree tree;
  tree.shut = {"r1"};
  Deep deep(tree.Hooks());
  EXPECT_FALSE(deep.Running());
  EXPECT_FALSE(deep.Step()) << "nothing started";
  deep.Start("r");
  ASSERT_TRUE(deep.Step());
  EXPECT_EQ(tree.opened, std::vector<std::string>({"r"})) << "one step opens one item";
  int steps = 1;
  while (deep.Step()) ++steps;
  ++steps;
  EXPECT_EQ(tree.opened, std::vector<std::string>({"r", "r0", "r1", "r00", "r01", "r000", "r001", "r010", "r011"}));
  EXPECT_EQ(static_cast<std::size_t>(steps), tree.opened.size());
  EXPECT_FALSE(deep.Running());
  for (const auto& [item, times] : tree.listed) EXPECT_EQ(times, 1) << item;
}

// An item the walk keeps shut is neither opened nor gone below, though the
// tree would open it (a link it has listed for a stored selection), also
// when the walk starts on it.
TEST(LazyDeepExpandTest, AnItemKeptShutIsNotOpenedThoughTheTreeWouldOpenIt) {
  for (const std::string& start : {std::string("r"), std::string("r1")}) {
    NamedTree tree;
    Deep::Hooks hooks = tree.Hooks();
    hooks.keptShut = [](const std::string& item) { return item == "r1"; };
    Deep deep(hooks);
    deep.Start(start);
    while (deep.Step()) {
    }
    for (const std::string& item : tree.opened) EXPECT_NE(item.rfind("r1", 0), 0u) << start << ": " << item;
    EXPECT_EQ(tree.opened.size(), start == "r" ? 8u : 0u) << start;
  }
}

TEST(LazyDeepExpandTest, ACancelStopsItAndAStartBeginsAfresh) {
  NamedTree tree;
  Deep deep(tree.Hooks());
  deep.Start("r");
  deep.Step();
  deep.Step();
  deep.Cancel();
  EXPECT_FALSE(deep.Running());
  EXPECT_FALSE(deep.Step());
  EXPECT_EQ(tree.opened.size(), 2u);
  deep.Start("r0");
  EXPECT_EQ(deep.Opened(), 0u);
  while (deep.Step()) {
  }
  EXPECT_EQ(tree.opened.back(), "r011");
}

// Seeds give the limits; a tree without end (every item holds two more)
// stops at each limit, having opened exactly that many items.
TEST(LazyDeepExpandTest, ATreeWithoutEndStopsAtTheLimit) {
  for (std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{100}, Deep::kDefaultLimit}) {
    NamedTree tree;
    tree.depth = 1000000;
    Deep deep(tree.Hooks(), limit);
    deep.Start("r");
    std::size_t steps = 0;
    while (deep.Step()) ASSERT_LT(++steps, limit + 2) << limit;
    EXPECT_EQ(tree.opened.size(), limit) << limit;
    EXPECT_EQ(deep.Opened(), limit);
    EXPECT_FALSE(deep.Running());
  }
}

}  // namespace
