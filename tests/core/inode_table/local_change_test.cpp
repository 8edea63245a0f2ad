#include "core/inode_table/local_change.hpp"

#include <gtest/gtest.h>

#include <functional>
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

// Which refreshes show that another client replaced the version published here ("e1", 2 bytes)
// and make theirs the published one: an etag other than "e1", listed (weak) or not, whether or not
// the service was seen holding "e1" first, and only while nothing of this process is pending on the
// file. Once adopted, later observations of that version (a listing, a HEAD) keep it, and a local
// change after it is published over it as over any version.
TEST(AttrUpdates, AnotherClientsVersionIsAdoptedWhileNothingIsPending) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  struct Case {
    const char* what;
    bool seen;                        // the service was seen holding "e1" first
    std::optional<std::string> etag;  // what the refresh saw
    std::uint64_t size;
    std::uint8_t weak;
    OpenWriters writers;
    std::function<void(Inode&, InodeState&)> pending;  // what this process still has on the file
    bool adopted;
  };
  const auto nothing = [](Inode&, InodeState&) {};
  const Case cases[] = {
      {"never seen, replaced by a larger version, a listing", false, "e2", 19, 1, OpenWriters::unknown, nothing, true},
      {"never seen, replaced by a smaller version, a HEAD", false, "e2", 1, 0, OpenWriters::none, nothing, true},
      {"seen, then replaced, a listing", true, "e2", 19, 1, OpenWriters::unknown, nothing, true},
      {"seen, then replaced by an empty object", true, "e2", 0, 1, OpenWriters::none, nothing, true},
      {"a reader open, no writer", false, "e2", 19, 1, OpenWriters::none,
       [](Inode& i, InodeState&) { i.open_count.store(1); }, true},
      {"the version published here", true, "e1", 2, 1, OpenWriters::none, nothing, false},
      {"no etag observed", false, std::nullopt, 19, 0, OpenWriters::none, nothing, false},
      {"a handle that writes", false, "e2", 19, 0, OpenWriters::some, nothing, false},
      {"a handle open, its kind unknown", false, "e2", 19, 1, OpenWriters::unknown,
       [](Inode& i, InodeState&) { i.open_count.store(1); }, false},
      {"writes not stored yet", false, "e2", 19, 0, OpenWriters::none,
       [](Inode& i, InodeState& s) { apply_attr_observation(i, s, update::Publish{std::nullopt, 2, 100}); }, false},
      {"written past the published size", false, "e2", 19, 0, OpenWriters::none,
       [](Inode& i, InodeState& s) { apply_attr_observation(i, s, update::GrowBoth{5}); }, false},
      {"a local change within its hold", false, "e2", 19, 0, OpenWriters::none,
       [](Inode&, InodeState& s) { s.hold_deadline = base::steady_now() + kAttrHold; }, false},
      {"metadata not written yet", false, "e2", 19, 0, OpenWriters::none,
       [](Inode&, InodeState& s) { s.user_meta = UserMetaCache{std::nullopt, {}, {}, 1}; }, false},
      {"a failed commit to settle", false, "e2", 19, 0, OpenWriters::none,
       [](Inode& i, InodeState&) { i.commit_recovery.store(commit_recovery::refetch); }, false},
      {"the name is gone", false, "e2", 19, 0, OpenWriters::none,
       [](Inode& i, InodeState&) { i.fill_unlink_record(1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto inode = make_inode(kind::file, AttrSnapshot{std::nullopt, "e0", vclock.steady_now(), 7, 10});
    std::unique_lock lock(inode->state_lock);
    auto& s = inode->state;
    apply_attr_observation(*inode, s, update::SetBoth{2});  // written here: 2 bytes, then stored
    apply_attr_observation(*inode, s, update::Publish{"e1", 2, 100});
    if (c.seen) apply_refresh_observation(*inode, s, AttrSnapshot{1, "e1", vclock.steady_now(), 2, 150}, false, 1);
    c.pending(*inode, s);
    const auto local_before = s.local;
    vclock.advance(std::chrono::seconds(1));
    const AttrSnapshot theirs{42, c.etag, vclock.steady_now(), c.size, 300};
    const bool replaced = apply_refresh_observation(*inode, s, theirs, true, c.weak, c.writers);
    if (!c.adopted) {
      EXPECT_EQ(s.local, local_before) << "the published record stays";
      continue;
    }
    EXPECT_TRUE(replaced);
    EXPECT_EQ(s.local->etag, "e2");
    EXPECT_EQ(s.local->size, c.size);
    EXPECT_EQ(s.cached(), theirs);
    EXPECT_EQ(s.size_floor, c.size);
    EXPECT_EQ(s.write_size, c.size);
    const AttrSnapshot shown = effective_attr_snapshot(s);
    EXPECT_EQ(shown, theirs);
    // Their version seen again, listed and by a HEAD: nothing goes back to "e1".
    for (const std::uint8_t weak : {1, 0, 1}) {
      vclock.advance(std::chrono::seconds(31));
      const AttrSnapshot again{42, "e2", vclock.steady_now(), c.size, 300};
      apply_refresh_observation(*inode, s, again, false, weak, OpenWriters::unknown);
      EXPECT_EQ(effective_attr_snapshot(s), again);
    }
    // A truncate here afterwards is this process's change, shown as such.
    apply_attr_observation(*inode, s, update::LocalReplace{std::nullopt, 1, 400});
    EXPECT_EQ(effective_attr_snapshot(s).size, 1u);
    EXPECT_FALSE(effective_attr_snapshot(s).etag);
  }
}

// An adoption ends what the inode knew of the earlier version ("e1", published here): answers to
// queries sent before the adopting one are dropped, also one that names "e1" at the adopting
// query's own epoch (it would be adopted in turn: sizes 19, 2, 19 ...); the earlier version's user
// metadata goes; a write-session record an opener took from the adopted version stays, one of the
// earlier version goes.
TEST(AttrUpdates, AnAdoptionDropsWhatBelongedToTheEarlierVersion) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  for (const char* session : {"none", "e1", "e2"}) {
    SCOPED_TRACE(std::string("write-session record: ") + session);
    auto inode = make_inode(kind::file, AttrSnapshot{std::nullopt, "e0", vclock.steady_now(), 7, 10});
    {
      std::unique_lock lock(inode->state_lock);
      auto& s = inode->state;
      apply_attr_observation(*inode, s, update::SetBoth{2});
      apply_attr_observation(*inode, s, update::Publish{"e1", 2, 100});
      s.user_meta = UserMetaCache{std::string("e1"), {{"mode", "33188"}, {"mine", "1"}}, {}, 0};
      if (std::string(session) != "none") s.write_session = WriteSessionMeta{session, nullptr};
    }
    const std::uint64_t epoch = current_publish_epoch();
    vclock.advance(std::chrono::seconds(1));
    const AttrSnapshot theirs{42, "e2", vclock.steady_now(), 19, 300};
    ASSERT_TRUE(observe_if_fresh(*inode, epoch, [&](InodeState& s) {
      EXPECT_TRUE(apply_refresh_observation(*inode, s, theirs, false, 1, OpenWriters::none));
    }));
    {
      std::shared_lock lock(inode->state_lock);
      const auto& s = inode->state;
      EXPECT_EQ(s.local->etag, "e2");
      EXPECT_FALSE(s.user_meta) << "the earlier version's metadata";
      if (std::string(session) == "e2") {
        ASSERT_TRUE(s.write_session);
        EXPECT_EQ(s.write_session->etag, "e2");
      } else {
        EXPECT_FALSE(s.write_session);
      }
      EXPECT_GT(s.local_version, epoch);
    }
    // An answer to a query sent at the same epoch, before the adopting one, naming "e1".
    vclock.advance(std::chrono::seconds(1));
    const AttrSnapshot older{1, "e1", vclock.steady_now(), 2, 150};
    EXPECT_FALSE(observe_if_fresh(*inode, epoch, [&](InodeState& s) {
      apply_refresh_observation(*inode, s, older, false, 1, OpenWriters::none);
    }));
    EXPECT_EQ(effective_attr_snapshot(inode->state), theirs);
    // A query sent after the adoption is answered as usual.
    EXPECT_TRUE(observe_if_fresh(*inode, current_publish_epoch(), [&](InodeState& s) {
      apply_refresh_observation(*inode, s, AttrSnapshot{42, "e2", vclock.steady_now(), 19, 300}, false, 1,
                                OpenWriters::none);
    }));
    EXPECT_EQ(inode->state.local->etag, "e2");
  }
}

// A symbolic link stored here ("e1", target "a") that another client rewrote: its version is
// adopted as a file's is, and the target read from the earlier object is forgotten, so that
// readlink reads the adopted one. A directory never adopts.
TEST(AttrUpdates, ALinkAdoptsAnotherClientsVersionAndForgetsItsTarget) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  for (const std::uint8_t k : {kind::symlink, kind::directory}) {
    SCOPED_TRACE(static_cast<int>(k));
    auto inode = make_inode(k, AttrSnapshot{std::nullopt, "e0", vclock.steady_now(), 1, 10});
    inode->symlink_target = "a";
    std::unique_lock lock(inode->state_lock);
    auto& s = inode->state;
    apply_attr_observation(*inode, s, update::Publish{"e1", 1, 100});
    vclock.advance(std::chrono::seconds(1));
    const AttrSnapshot theirs{std::nullopt, "e2", vclock.steady_now(), 7, 300};
    const bool adopted = apply_refresh_observation(*inode, s, theirs, false, 1, OpenWriters::unknown);
    if (k == kind::symlink) {
      EXPECT_TRUE(adopted);
      EXPECT_EQ(s.local->etag, "e2");
      EXPECT_EQ(effective_attr_snapshot(s).size, 7u);
      EXPECT_FALSE(inode->symlink_target);
    } else {
      EXPECT_EQ(s.local->etag, "e1");
      EXPECT_EQ(inode->symlink_target, "a");
    }
  }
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
