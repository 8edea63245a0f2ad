#include "core/inode_table/inode_accessors.hpp"

#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"
#include "core/inode_table/inode_table.hpp"

namespace qoz::fs {
namespace {

InodeRef make(std::uint8_t k = kind::file) {
  return std::make_shared<Inode>(9, InodeLocation{make_text("a/f"), make_text("f"), 1}, k,
                                 AttrSnapshot{std::nullopt, "e0", {}, 4, 100});
}

TEST(InodeAccessors, EmptyTimeChangeStillStampsAFreshEpoch) {
  InodeTable table{InodeTableOptions{"", "", 10}};
  auto root = table.find_inode(1);
  const auto before = current_publish_epoch();
  table.set_inode_times(1, std::nullopt, std::nullopt);
  EXPECT_GT(root->state.local_version, before);
  EXPECT_FALSE(observe_object_if_fresh(*root, before, 0, std::nullopt, kUnsetMtime));
}

// The object an open found confirms the inode's last publication when it is that version; an
// observation older than the publication is dropped.
TEST(InodeAccessors, AnOpensObservationConfirmsTheLastPublication) {
  auto inode = make();
  EXPECT_FALSE(shared_write_record(*inode));  // nothing published
  const auto before = current_publish_epoch();
  publish_attr_record(inode, 9, "e3", 7);
  EXPECT_FALSE(shared_write_record(*inode));  // published, not confirmed
  EXPECT_FALSE(observe_open_result_if_fresh(*inode, before, "e3", 9, 8, 42));
  EXPECT_FALSE(write_generation_reached(*inode).first);

  ASSERT_TRUE(observe_open_result_if_fresh(*inode, current_publish_epoch(), "e3", 9, 8, 42));
  auto record = shared_write_record(*inode);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size, 9u);
  EXPECT_EQ(record->etag, "e3");
  EXPECT_EQ(write_generation_reached(*inode), (std::pair<bool, std::uint64_t>{true, 9}));
  {
    auto seen = read_inode_state(*inode);
    EXPECT_EQ(seen.state().etag, "e3");
    EXPECT_EQ(seen.state().crc64, 42u);
  }

  auto other = make();
  ASSERT_TRUE(observe_open_result_if_fresh(*other, current_publish_epoch(), "e1", -5, 8, std::nullopt));
  EXPECT_EQ(read_inode_state(*other).state().size, 0u);  // a negative size counts as 0
}

TEST(InodeAccessors, LoadedMetadataRespectsTheHoldButReplacesTheCache) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto inode = make();
  set_attr_hold(inode);
  store_loaded_user_meta(inode, {{"mode", "0600"}, {"x-user", "1"}});
  EXPECT_FALSE(inode->state.mode);
  EXPECT_EQ(cached_user_meta(*inode)->at("x-user"), "1");
  vclock.advance(std::chrono::seconds(11));
  store_loaded_user_meta(inode, {{"mode", "0600"}});
  EXPECT_EQ(inode->state.mode, 0600u);
}

TEST(InodeAccessors, StateTransitions) {
  auto dir = make(kind::directory);
  dir->content_state = content::unknown;
  EXPECT_TRUE(try_begin_state_transition(*dir));
  EXPECT_EQ(dir->content_state.load(), content::settled);
  auto file = make();
  file->content_state = content::unknown;
  EXPECT_FALSE(try_begin_state_transition(*file));
  EXPECT_EQ(file->content_state.load(), content::pending);
  EXPECT_FALSE(try_begin_state_transition(*file));
}

TEST(InodeAccessors, RekeyAndRenameTouchEveryCopy) {
  auto inode = make();
  publish_attr_record(inode, 4, "e0", 100);
  rekey_inode(inode, "e0", 77, "e1");
  EXPECT_EQ(inode->state.etag, "e1");
  EXPECT_EQ(inode->state.crc64, 77u);
  EXPECT_EQ(inode->state.local->etag, "e1");
  rekey_inode(inode, "zz", 1, "e2");  // matches nothing
  EXPECT_EQ(inode->state.etag, "e1");
  migration_apply_to_inode(inode);
  EXPECT_FALSE(inode->state.etag);
  EXPECT_EQ(inode->state.local->etag, "e1");
  rename_apply_to_inode(inode);
  EXPECT_FALSE(inode->state.local->etag);
}

TEST(InodeAccessors, KindUpdatesThatNeedTheWriteMutexWaitForIt) {
  auto inode = make();
  ASSERT_TRUE(apply_kind_update(inode, update::GrowBoth{50}));
  EXPECT_EQ(inode->state.size_floor, 50u);
  EXPECT_EQ(inode->state.write_size, 50u);
  EXPECT_TRUE(apply_kind_update(inode, update::Publish{"p", 50, 1}));
  EXPECT_EQ(inode->state.local->etag, "p");
}

}  // namespace
}  // namespace qoz::fs
