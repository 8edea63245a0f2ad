#include <gtest/gtest.h>

#include "platform/fsp/fuse3/node_table.hpp"

namespace qoz::platform::fsp::fuse3 {
namespace {

TEST(NodeTable, RenamedDirectoryCarriesItsSubtree) {
  NodeTable t;
  const auto a = *t.remember(kRootNode, u"a");
  const auto b = *t.remember(a, u"b");
  const auto c = *t.remember(b, u"c.txt");
  EXPECT_EQ(*t.path(c), u"\\a\\b\\c.txt");
  EXPECT_EQ(*t.path(kRootNode), u"\\");
  EXPECT_EQ(*t.child_path(kRootNode, u"x"), u"\\x");
  const auto z = *t.remember(kRootNode, u"z");
  t.move(a, u"b", z, u"moved");
  EXPECT_EQ(*t.path(c), u"\\z\\moved\\c.txt");
  EXPECT_FALSE(t.find(a, u"b"));
  EXPECT_EQ(*t.find(z, u"moved"), b);
  EXPECT_TRUE(t.is_within(c, z));
  EXPECT_FALSE(t.is_within(c, a));
}

TEST(NodeTable, RenameOntoAnExistingNameDetachesIt) {
  NodeTable t;
  const auto x = *t.remember(kRootNode, u"x");
  const auto y = *t.remember(kRootNode, u"y");
  t.move(kRootNode, u"x", kRootNode, u"y");
  EXPECT_EQ(*t.find(kRootNode, u"y"), x);
  // The replaced node keeps its path for its open handles but no longer answers to the name.
  EXPECT_EQ(*t.path(y), u"\\y");
  EXPECT_EQ(*t.remember(kRootNode, u"y"), x);
}

TEST(NodeTable, ForgetDropsNodesOnlyWhenNoLookupsOrChildrenRemain) {
  NodeTable t;
  const auto d = *t.remember(kRootNode, u"d");
  EXPECT_EQ(*t.remember(kRootNode, u"d"), d);  // a second lookup counts again
  const auto f = *t.remember(d, u"f");
  t.forget(d, 2);
  // The directory stays while its child is known.
  EXPECT_EQ(*t.path(f), u"\\d\\f");
  t.forget(f, 1);
  EXPECT_FALSE(t.path(f));
  EXPECT_FALSE(t.path(d));
  EXPECT_EQ(t.size(), 1u);
  t.forget(kRootNode, 100);
  EXPECT_TRUE(t.path(kRootNode));
  // An unknown parent gives nothing.
  EXPECT_FALSE(t.remember(d, u"again"));
}

TEST(NodeTable, DetachedNodeKeepsItsPathUntilForgotten) {
  NodeTable t;
  const auto f = *t.remember(kRootNode, u"f");
  t.detach(kRootNode, u"f");
  EXPECT_FALSE(t.find(kRootNode, u"f"));
  EXPECT_EQ(*t.path(f), u"\\f");
  const auto again = *t.remember(kRootNode, u"f");
  EXPECT_NE(again, f);
  t.forget(f, 1);
  EXPECT_EQ(*t.find(kRootNode, u"f"), again);
}

}  // namespace
}  // namespace qoz::platform::fsp::fuse3
