#include "core/inode_table/inode_accessors.hpp"

#include <gtest/gtest.h>

#include <limits>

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
  EXPECT_EQ(set_content_pending(*file), 1);
  EXPECT_TRUE(content_state_unsettled(*file));
  EXPECT_EQ(set_content_pending(*dir), 2);  // settled stays settled
  EXPECT_FALSE(content_state_unsettled(*dir));
  file->content_state = content::unknown;
  EXPECT_EQ(set_content_pending(*file), 1);
  EXPECT_EQ(file->content_state.load(), content::pending);

  EXPECT_TRUE(has_pending_flag(*file));  // a new record starts with its attributes known
  file->attrs_known = 0;
  EXPECT_FALSE(has_pending_flag(*file));
}

TEST(InodeAccessors, KernelReferencesNeverWrapAround) {
  auto inode = make();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(try_add_kernel_refs(*inode, 2), (std::pair<bool, std::uint64_t>{true, 3}));
  inode->kernel_refcount = kMax - 1;
  EXPECT_EQ(try_add_kernel_refs(*inode, 1), (std::pair<bool, std::uint64_t>{true, kMax}));
  EXPECT_EQ(try_add_kernel_refs(*inode, 1), (std::pair<bool, std::uint64_t>{false, kMax}));
  EXPECT_EQ(inode->kernel_refcount.load(), kMax);
  EXPECT_EQ(try_add_kernel_refs(*inode, 0), (std::pair<bool, std::uint64_t>{true, kMax}));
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

// A published local record that the backend has not confirmed keeps winning over what getattr sees.
TEST(InodeAccessors, AttrsObservationKeepsTheLocalRecordWinning) {
  auto inode = make();
  EXPECT_FALSE(attr_record_unconfirmed(*inode));
  EXPECT_FALSE(apply_attr_update_locked(inode));  // nothing published
  EXPECT_EQ(observe_attrs_if_fresh(*inode, current_publish_epoch()), 5);
  publish_attr_record(inode, 9, "mine", 200);
  EXPECT_TRUE(attr_record_unconfirmed(*inode));
  EXPECT_EQ(observe_attrs_if_fresh(*inode, current_publish_epoch()), 4);
  EXPECT_TRUE(current_attr_snapshot(inode->state).local_won());
  EXPECT_EQ(effective_attr_snapshot(inode->state).size, 9u);
  EXPECT_EQ(observe_attrs_if_fresh(*inode, 0), 6);  // a query older than the publication

  auto other = make();
  publish_attr_record(other, 12, "ours", 300);
  EXPECT_TRUE(apply_attr_update_locked(other));
  EXPECT_TRUE(current_attr_snapshot(other->state).local_won());
  EXPECT_EQ(effective_attr_snapshot(other->state).etag, "ours");
}

// A refresh's metadata describes the version it observed: it is taken with that version (also
// where it replaced a stored version published here), and left out where our unconfirmed
// publication keeps winning (writes published here and not stored yet).
TEST(InodeAccessors, ARefreshTakesTheMetadataOfTheVersionItInstalls) {
  const UserMetaMap theirs{{"mode", "33152"}, {"uid", "7"}};  // 0100600
  const AttrSnapshot observed{std::nullopt, "theirs", {}, 5, 150};
  auto plain = make();
  ASSERT_TRUE(observe_refresh_if_fresh(*plain, current_publish_epoch(), observed, theirs, true, true));
  EXPECT_EQ(read_inode_state(*plain).state().etag, "theirs");
  EXPECT_EQ(read_inode_state(*plain).state().mode, 0100600u);
  EXPECT_TRUE(has_cached_user_meta(*plain));

  auto replaced = make();
  publish_attr_record(replaced, 5, "stored here", 200);
  ASSERT_TRUE(observe_refresh_if_fresh(*replaced, current_publish_epoch(), observed, theirs, true, true));
  EXPECT_EQ(effective_attr_snapshot(replaced->state).etag, "theirs");
  EXPECT_EQ(read_inode_state(*replaced).state().mode, 0100600u);

  auto ours = make();
  publish_attr_record(ours, 9, std::nullopt, 200);
  ASSERT_TRUE(observe_refresh_if_fresh(*ours, current_publish_epoch(), observed, theirs, true, true));
  EXPECT_EQ(effective_attr_snapshot(ours->state).size, 9u);
  EXPECT_FALSE(effective_attr_snapshot(ours->state).etag);
  EXPECT_FALSE(read_inode_state(*ours).state().mode);
  EXPECT_FALSE(read_inode_state(*ours).state().uid);
  EXPECT_FALSE(has_cached_user_meta(*ours));
}

TEST(InodeAccessors, EtagSetterAndPendingMarkOfASecondInode) {
  auto inode = make();
  const auto before = current_publish_epoch();
  set_inode_etag(inode, "e9");
  EXPECT_EQ(read_inode_state(*inode).state().etag, "e9");

  // The mark follows the first inode's stale-observation rule: a query begun before the etag
  // change leaves the second inode alone.
  auto second = make();
  second->content_state = content::unknown;
  mark_pending_if_fresh(*inode, before, *second);
  EXPECT_EQ(second->content_state.load(), content::unknown);
  mark_pending_if_fresh(*inode, current_publish_epoch(), *second);
  EXPECT_EQ(second->content_state.load(), content::pending);
  second->content_state = content::settled;
  mark_pending_if_fresh(*inode, current_publish_epoch(), *second);
  EXPECT_EQ(second->content_state.load(), content::settled);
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
