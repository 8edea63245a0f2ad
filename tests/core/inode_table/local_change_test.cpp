#include "core/inode_table/local_change.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/log_capture.hpp"
#include "base/virtual_clock.hpp"

namespace qoz::fs {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

InodeRef make_inode(std::uint8_t k = kind::file, AttrSnapshot obs = {}) {
  return std::make_shared<Inode>(7, InodeLocation{make_text("a/f"), make_text("f"), 1}, k, obs);
}

TEST(StaleObservationRule, Table) {
  struct Case {
    std::uint64_t local_version, active, epoch;
    bool fresh;
  } cases[] = {
      {10, 0, 10, true},      // equal epoch, no change open
      {10, 0, 9, false},      // one below
      {10, 0, 11, true},      // later query
      {10, 1, 11, false},     // change open
      {kMax, 0, kMax, false}, // saturated counter accepts nothing
      {0, 0, kMax, false},
  };
  base::log::LogCapture capture("debug");
  for (const auto& c : cases) {
    EXPECT_EQ(attr_observation_is_fresh(c.local_version, c.active, c.epoch), c.fresh)
        << c.local_version << " " << c.active << " " << c.epoch;
  }
  EXPECT_EQ(capture.count("跳过与本地发布竞争的旧属性观测"), 4u);
}

TEST(LocalChange, NestedChangesAdvanceTheCounterAtOutermostBoundariesOnly) {
  auto inode = make_inode();
  const auto before = current_publish_epoch();
  {
    auto outer = begin_local_change(inode);
    const auto after_begin = current_publish_epoch();
    EXPECT_EQ(after_begin, before + 1);
    {
      auto inner = begin_local_change(inode);
      EXPECT_EQ(current_publish_epoch(), after_begin);
    }
    EXPECT_EQ(current_publish_epoch(), after_begin);
    EXPECT_EQ(inode->state.active_changes, 1u);
  }
  EXPECT_EQ(inode->state.active_changes, 0u);
  EXPECT_EQ(inode->state.local_version, current_publish_epoch());
}

// A writer's guard stores the write_size it was given, then frees the write mutex, then ends its
// change; left as read (an error path) it stores nothing. A disarmed guard does nothing.
TEST(LocalChange, AWriteGuardEndsInOrder) {
  auto inode = make_inode(kind::file, AttrSnapshot{std::nullopt, std::nullopt, {}, 4, kUnsetMtime});
  const auto open_guard = [&] {
    auto change = begin_local_change(inode);
    auto permit = base::Mutex::try_lock_owned(inode->write_mutex);
    EXPECT_TRUE(permit);
    return WriteAttrGuard(std::move(change), std::move(*permit));
  };
  {
    WriteAttrGuard guard = open_guard();
    EXPECT_EQ(guard.start_write_size(), 4u);
    EXPECT_FALSE(base::Mutex::try_lock_owned(inode->write_mutex));
    EXPECT_EQ(inode->state.active_changes, 1u);
    inode->state.write_size = 6;  // a size set meanwhile stays when the guard was left as read
    drop_local_change_guard(std::move(guard));
    EXPECT_EQ(inode->state.write_size, 6u);
    EXPECT_EQ(inode->state.active_changes, 0u);
    EXPECT_TRUE(base::Mutex::try_lock_owned(inode->write_mutex));
  }
  WriteAttrGuard guard = open_guard();
  guard.set_write_size(9);
  const auto version = inode->state.local_version;
  commit_and_end_local_change(std::move(guard));
  EXPECT_EQ(inode->state.write_size, 9u);
  EXPECT_EQ(inode->state.active_changes, 0u);
  EXPECT_GT(inode->state.local_version, version);
  EXPECT_TRUE(base::Mutex::try_lock_owned(inode->write_mutex));
  commit_and_end_local_change(WriteAttrGuard());  // disarmed
  EXPECT_EQ(inode->state.write_size, 9u);
}

TEST(LocalChange, AnswerToAQueryThatRacedAChangeIsDropped) {
  auto inode = make_inode();
  const auto epoch = current_publish_epoch();  // query sent
  { auto change = begin_local_change(inode); }
  bool applied = observe_if_fresh(*inode, epoch, [](InodeState&) {});
  EXPECT_FALSE(applied);
  EXPECT_TRUE(observe_if_fresh(*inode, current_publish_epoch(), [](InodeState&) {}));
}

TEST(LocalChange, SaturatedCounterStaysSaturated) {
  const auto saved = current_publish_epoch();
  set_publish_epoch_for_test(kMax - 1);
  EXPECT_EQ(advance_publish_epoch(), kMax);
  EXPECT_EQ(advance_publish_epoch(), kMax);
  set_publish_epoch_for_test(saved);
}

TEST(AttrUpdates, ObservedGateAndRemoteMatching) {
  auto inode = make_inode();
  std::unique_lock lock(inode->state_lock);
  auto& s = inode->state;
  // Empty observation is recorded whatever the content state.
  apply_attr_observation(*inode, s, update::Observed{std::nullopt, 0, 5, 0});
  EXPECT_EQ(s.remote->mtime, 5u);
  // Non-empty while unknown: dropped, content pending.
  apply_attr_observation(*inode, s, update::Observed{"e1", 5, 6, 0});
  EXPECT_EQ(s.remote->mtime, 5u);
  EXPECT_EQ(inode->content_state.load(), content::pending);
  // Publish three versions; a remote etag equal to the local one matches version 3.
  for (int i = 0; i < 3; ++i) apply_attr_observation(*inode, s, update::Publish{"e3", 9, 7});
  EXPECT_EQ(s.local->version, 3u);
  EXPECT_EQ(inode->content_state.load(), content::settled);
  record_remote_observation(s, 9, "e3", 8, 0);
  EXPECT_EQ(s.remote->matched_version, 3u);
  EXPECT_GE(s.remote->highest_matched_version, 3u);
  EXPECT_EQ(current_attr_snapshot(s).source, 1);
}

TEST(AttrUpdates, RefreshDuringHoldRecordsRemoteButKeepsCache) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto inode = make_inode(kind::file, AttrSnapshot{std::nullopt, "old", vclock.steady_now(), 3, 100});
  set_attr_hold(inode);
  std::unique_lock lock(inode->state_lock);
  AttrSnapshot obs{std::nullopt, "new", vclock.steady_now(), 9, 200};
  EXPECT_FALSE(apply_refresh_observation(*inode, inode->state, obs, false, 0));
  EXPECT_EQ(inode->state.remote->etag, "new");
  EXPECT_EQ(inode->state.etag, "old");
  lock.unlock();
  vclock.advance(std::chrono::seconds(11));
  lock.lock();
  EXPECT_TRUE(apply_refresh_observation(*inode, inode->state, obs, false, 0));
  EXPECT_EQ(inode->state.etag, "new");
  EXPECT_EQ(inode->state.size_floor, 9u);
}

TEST(AttrUpdates, DirectoryRefreshWithoutEtagKeepsCachedMtime) {
  auto dir = make_inode(kind::directory, AttrSnapshot{std::nullopt, std::nullopt, {}, 0, 1234});
  std::unique_lock lock(dir->state_lock);
  AttrSnapshot obs{std::nullopt, std::nullopt, base::steady_now(), 0, kUnsetMtime};
  apply_refresh_observation(*dir, dir->state, obs, false, 1);
  EXPECT_EQ(dir->state.remote->mtime, 1234u);
}

TEST(AttrSnapshots, SizeFloorAboveEveryRecord) {
  auto inode = make_inode(kind::file, AttrSnapshot{7, "e", {}, 4, 100});
  std::unique_lock lock(inode->state_lock);
  inode->state.size_floor = 50;
  auto snap = effective_attr_snapshot(inode->state);
  EXPECT_EQ(snap.size, 50u);
  EXPECT_FALSE(snap.etag);
  EXPECT_FALSE(snap.crc64);
}

TEST(AttrSnapshots, NewInodeContentStateFollowsTheObservation) {
  EXPECT_EQ(make_inode(kind::file, AttrSnapshot{std::nullopt, "", {}, 0, 1})->content_state.load(),
            content::unknown);
  EXPECT_EQ(make_inode(kind::file, AttrSnapshot{std::nullopt, "e", {}, 0, 1})->content_state.load(),
            content::settled);
}

TEST(AttrTimes, InvalidatedRefreshCountsAsExpiredEvenNearClockOrigin) {
  base::VirtualClock vclock(base::SteadyTime{}, base::SystemTime{});
  base::ScopedClock use(vclock);
  auto inode = make_inode();
  invalidate_attr_cache(inode);
  EXPECT_LT(cached_attrs(*inode).refreshed, base::steady_now() - std::chrono::hours(23));
}

}  // namespace
}  // namespace qoz::fs
