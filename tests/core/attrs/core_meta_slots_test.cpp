#include "core/attrs/core_meta_slots.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace qoz::fs {
namespace {

InodeRef new_file() {
  return std::make_shared<Inode>(7, InodeLocation{make_text("k"), make_text("k"), 1}, kind::file, AttrSnapshot{});
}

TEST(MetaSlots, CacheEntriesAreReplacedOrFilledOnlyWhenAbsent) {
  auto inode = new_file();
  std::unique_lock lock(inode->state_lock);
  auto& state = inode->state;
  EXPECT_TRUE(set_meta_if_absent(state, {{"a", "1"}, {"xattr", "{user.a:dmFs}"}}));
  EXPECT_FALSE(set_meta_if_absent(state, {{"b", "2"}}));
  EXPECT_EQ(state.user_meta->meta, (UserMetaMap{{"a", "1"}, {"xattr", "{user.a:dmFs}"}}));
  EXPECT_EQ(state.user_meta->xattrs, (UserMetaMap{{"user.a", "val"}}));
  EXPECT_FALSE(state.user_meta->etag);
  EXPECT_EQ(state.user_meta->flag, 0);

  state.user_meta->flag = 1;
  replace_pending_meta(state, {{"c", "3"}}, "etag-1");
  EXPECT_EQ(state.user_meta->meta, (UserMetaMap{{"c", "3"}}));
  EXPECT_EQ(state.user_meta->etag, "etag-1");
  EXPECT_EQ(state.user_meta->flag, 0);  // clean
}

TEST(MetaSlots, PendingMetaReplacesAFlaggedEntryWithItsExtendedAttributes) {
  auto inode = new_file();
  inode->state.user_meta.emplace();
  inode->state.user_meta->flag = 1;
  const std::uint64_t before = inode->state.local_version;
  set_pending_meta(inode, {{"xattr", "{user.a:dmFs}"}}, "etag-2");
  std::unique_lock lock(inode->state_lock);  // released by set_pending_meta: not deadlocked
  EXPECT_EQ(inode->state.user_meta->etag, "etag-2");
  EXPECT_EQ(inode->state.user_meta->flag, 0);
  EXPECT_EQ(inode->state.user_meta->xattrs, (UserMetaMap{{"user.a", "val"}}));
  EXPECT_GT(inode->state.local_version, before);  // made inside a local change
}

TEST(MetaSlots, ObservationsWithContentWaitForSettledContent) {
  auto inode = new_file();
  std::unique_lock lock(inode->state_lock);
  auto& state = inode->state;
  inode->content_state.store(content::unknown);
  EXPECT_TRUE(maybe_apply_observation(*inode, state, 0, std::string(""), kUnsetMtime, 1));
  EXPECT_FALSE(maybe_apply_observation(*inode, state, 5, std::string("e"), kUnsetMtime, 1));
  EXPECT_EQ(inode->content_state.load(), content::pending);
  EXPECT_FALSE(maybe_apply_observation(*inode, state, 5, std::string("e"), kUnsetMtime, 1));
  EXPECT_EQ(inode->content_state.load(), content::pending);
  inode->content_state.store(content::settled);
  EXPECT_TRUE(maybe_apply_observation(*inode, state, 5, std::string("e"), kUnsetMtime, 1));
  EXPECT_EQ(state.remote->size, 5u);
}

}  // namespace
}  // namespace qoz::fs
