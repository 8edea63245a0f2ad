// The stored form of extended attributes, read back as the inode cache keeps them.
#include "core/bridge/xattr_meta.hpp"

#include <gtest/gtest.h>

#include "core/inode_table/inode_accessors.hpp"

namespace qoz::fs::bridge {
namespace {

using Attrs = std::map<std::string, std::string>;

Attrs parse(std::optional<std::string> value) {
  std::map<std::string, std::string> meta{{"mode", "33188"}};
  if (value) meta["xattr"] = *value;
  return parse_xattr_meta(meta);
}

TEST(XattrMeta, ReadsTheStoredForm) {
  struct Case {
    std::optional<std::string> stored;
    Attrs want;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"{}", {}},
      {"{ }", {}},
      {"[a:b]", {}},
      {"a:b", {}},
      {"{user.a:aGVsbG8=}", {{"user.a", "hello"}}},
      {"{\"user.a\":\"aGVsbG8=\"}", {{"user.a", "hello"}}},
      {"{a:b:aGk=}", {{"a:b", "hi"}}},                             // split at the last colon
      {"{\"x,y\":dmFs, z:zz}", {{"x,y", "val"}, {"z", "zz"}}},     // "zz" is not base64
      {"{a:YQ==,a:Yg==}", {{"a", "b"}}},                           // the later item wins
      {"{:YQ==, b}", {}},                                           // empty name; no colon
      {"%7Ba%3AYQ%3D%3D%7D", {{"a", "a"}}},                          // percent-encoded
      {" { k : YQ== } ", {{"k", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    EXPECT_EQ(parse(c.stored), c.want);
  }
  // A percent-decoding that is not UTF-8 is parsed as stored.
  EXPECT_EQ(parse("{a:%FF}"), (Attrs{{"a", "%FF"}}));
}

TEST(XattrMeta, UnquoteTrimsAndDropsOnePairOfQuotes) {
  EXPECT_EQ(unquote_meta_text("\""), "\"");
  EXPECT_EQ(unquote_meta_text("\"\""), "");
  EXPECT_EQ(unquote_meta_text("  \"ab\" "), "ab");
  EXPECT_EQ(unquote_meta_text("\"a"), "\"a");
}

TEST(XattrMeta, TheInodeCacheKeepsTheDecodedAttributesBesideTheMap) {
  auto inode = std::make_shared<Inode>(7, InodeLocation{make_text("k"), make_text("k"), kRootIno}, kind::file,
                                       AttrSnapshot{});
  set_cached_user_meta(inode, {{"xattr", "{user.a:aGVsbG8=}"}}, false);
  std::shared_lock lock(inode->state_lock);
  ASSERT_TRUE(inode->state.user_meta);
  EXPECT_EQ(inode->state.user_meta->xattrs, (Attrs{{"user.a", "hello"}}));
}

}  // namespace
}  // namespace qoz::fs::bridge
