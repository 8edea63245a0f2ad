#include "core/sync/deferred_delete.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "base/virtual_clock.hpp"
#include "core/sync/copy_delete_retries.hpp"
#include "core/dir/core_dir_populate.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "tests/core/support/data_fixture.hpp"

namespace qoz::fs {
namespace {

using namespace std::chrono_literals;
using testing::errno_of;
namespace of = open_flags;

struct ReleaseFixture : testing::DataFixture {
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  base::log::LogCapture capture{"debug"};

  // An open file whose name was removed: its key is a tombstone naming it, with the etag to delete.
  std::uint64_t unlinked_open(const std::string& name, bool with_etag, int handles, std::vector<std::uint64_t>& fhs) {
    const auto ino = file(1, name, "data");
    std::optional<std::string> delete_etag;
    if (with_etag) delete_etag = bridge->objects.at("p/" + name).etag;
    for (int i = 0; i < handles; ++i) fhs.push_back(opened(ino, of::rdonly));
    auto inode = d.inode_table->find_inode(ino);
    store_delete_etag(*inode, std::move(delete_etag));
    d.pending_deletes->insert("p/" + name, ino);
    unlink_child_entry(*d.inode_table, ino);
    inode->fill_unlink_record(1);
    return ino;
  }
  // Lets virtual time pass (in steps past every back-off and watchdog tick) until the task ends;
  // false when it has not ended after many steps. A step waits (briefly) for the task to reach a
  // sleep, so on a loaded machine a task may take many steps: the bound is only there to fail a
  // task that never ends instead of hanging the join that follows.
  template <class Handle>
  [[nodiscard]] bool run_until_finished(Handle& task) {
    for (int step = 0; step < 1500 && !task.is_finished(); ++step) {
      vclock.wait_for_sleepers(1, std::chrono::milliseconds(50));
      vclock.advance(30s);
    }
    return task.is_finished();
  }
  int count(std::string_view message) {
    int n = 0;
    for (const auto& e : capture.events()) n += e.message == message;
    return n;
  }
};

TEST_F(ReleaseFixture, LastReleaseDeletesTheObjectItStillIs) {
  std::vector<std::uint64_t> fhs;
  const auto ino = unlinked_open("f", true, 2, fhs);
  ASSERT_TRUE(release(d, ino, fhs[0]));
  EXPECT_TRUE(bridge->has("p/f"));  // another handle still reads it
  EXPECT_TRUE(d.pending_deletes->contains("p/f"));
  ASSERT_TRUE(release(d, ino, fhs[1]));
  EXPECT_FALSE(bridge->has("p/f"));
  EXPECT_FALSE(d.pending_deletes->contains("p/f"));
  EXPECT_EQ(count("deferred delete succeeded"), 1);

  // Another client wrote the key meanwhile: 412, their object stays, the tombstone goes.
  fhs.clear();
  const auto g = unlinked_open("g", true, 1, fhs);
  const std::string theirs = testing::commit_object(*bridge, "p/g", "theirs", {});
  ASSERT_TRUE(release(d, g, fhs[0]));
  EXPECT_EQ(bridge->objects.at("p/g").etag, theirs);
  EXPECT_FALSE(d.pending_deletes->contains("p/g"));
  EXPECT_EQ(count("deferred delete: 412 etag mismatch"), 1);

  // Without an etag nothing can be deleted safely: the tombstone stays.
  fhs.clear();
  const auto h = unlinked_open("h", false, 1, fhs);
  ASSERT_TRUE(release(d, h, fhs[0]));
  EXPECT_TRUE(bridge->has("p/h"));
  EXPECT_TRUE(d.pending_deletes->contains("p/h"));
  EXPECT_EQ(count("release: deferred delete has no etag — retaining tombstone"), 1);
}

// The parent's listing and names were taken while the tombstone hid the key: once the object is
// gone (deleted, or found gone as a hidden copy) they are dropped and the next listing asks the
// service again.
TEST_F(ReleaseFixture, AnObjectFoundGoneDropsTheParentsListingAndNames) {
  for (const bool hidden_copy : {false, true}) {
    SCOPED_TRACE(hidden_copy ? "hidden copy gone" : "deleted");
    const std::string name = hidden_copy ? "copy" : "f";
    std::vector<std::uint64_t> fhs;
    const auto ino = unlinked_open(name, true, 1, fhs);
    if (hidden_copy) {
      // Rewritten after the unlink (412), then gone before its status is asked.
      d.inode_table->find_inode(ino)->internal_copy.set(std::make_shared<const InternalCopyRecord>(
          InternalCopyRecord{"p/" + name, bridge->objects.at("p/" + name).etag, 4, std::nullopt}));
      testing::commit_object(*bridge, "p/" + name, "last writes", {});
      bridge->after_delete = [&] { std::lock_guard lock(bridge->mutex); bridge->objects.erase("p/" + name); };
    }
    auto listed = bridge->runtime_.block_on(populate_dir_children(d, 1)).value();
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_TRUE(d.directory_names->get(1));
    const int listings = bridge->dir_listings, statuses = bridge->status_calls.load();
    ASSERT_TRUE(release(d, ino, fhs[0]));
    bridge->after_delete = nullptr;
    EXPECT_EQ(bridge->status_calls.load(), statuses + (hidden_copy ? 1 : 0));  // the copy was found gone
    EXPECT_FALSE(bridge->has("p/" + name));
    EXPECT_FALSE(d.pending_deletes->contains("p/" + name));
    EXPECT_FALSE(d.directory_names->get(1));
    ASSERT_TRUE(bridge->runtime_.block_on(populate_dir_children(d, 1)).value());
    EXPECT_EQ(bridge->dir_listings, listings + 1);
  }
}

// Once the object is gone nothing holds the inode back from eviction, and the inodes whose
// eviction waited meanwhile are evicted and leave the dispatcher's maps.
TEST_F(ReleaseFixture, AnObjectGoneLetsTheWaitingEvictionsRun) {
  std::vector<std::uint64_t> fhs;
  const auto ino = unlinked_open("f", true, 1, fhs);
  d.inode_table->find_inode(ino)->eviction_hold.store(1);
  // Another file, removed and forgotten, whose eviction is queued while the delete is under way.
  const auto other = file(1, "other", "data");
  {
    auto inode = d.inode_table->find_inode(other);
    unlink_child_entry(*d.inode_table, other);
    inode->fill_unlink_record(1);
    inode->kernel_refcount.store(0);
  }
  d.locks->inode_meta_mutex(other);
  ASSERT_TRUE(d.locks->has_entries(other));
  bridge->after_delete = [&] { d.inode_table->push_pending_eviction(other); };
  ASSERT_TRUE(release(d, ino, fhs[0]));
  bridge->after_delete = nullptr;
  EXPECT_FALSE(bridge->has("p/f"));
  EXPECT_EQ(d.inode_table->find_inode(ino)->eviction_hold.load(), 0);
  EXPECT_FALSE(d.inode_table->find_inode(other));
  EXPECT_FALSE(d.locks->has_entries(other));
}

TEST_F(ReleaseFixture, TransientFailuresRetryWithBackoffThenUnhide) {
  std::vector<std::uint64_t> fhs;
  const auto ino = unlinked_open("f", true, 1, fhs);
  bridge->delete_error = FsError::errno_value(err::eio);
  auto releasing = base::spawn(bridge->runtime(), async_release(d, ino, fhs[0]));
  std::vector<std::string> backoffs;
  ASSERT_TRUE(run_until_finished(releasing));
  auto released = releasing.join_blocking();
  ASSERT_TRUE(released && *released);  // the handle itself closed fine
  EXPECT_EQ(bridge->delete_calls.load(), kDeferredDeleteAttempts);
  for (const auto& e : capture.events()) {
    if (e.message == "deferred delete transient failure — retry after backoff") backoffs.push_back(e.field("backoff_ms").value_or(""));
  }
  EXPECT_EQ(backoffs, (std::vector<std::string>{"200", "400", "800", "1600", "3200"}));
  EXPECT_EQ(count("deferred delete abandoned after retries — unhiding key"), 1);
  EXPECT_FALSE(d.pending_deletes->contains("p/f"));
  EXPECT_TRUE(bridge->has("p/f"));

  // A failure that passes: the next attempt deletes.
  fhs.clear();
  const auto g = unlinked_open("g", true, 1, fhs);
  const int calls = bridge->delete_calls.load();
  auto second = base::spawn(bridge->runtime(), async_release(d, g, fhs[0]));
  ASSERT_TRUE(vclock.wait_until([&](std::size_t sleepers) { return sleepers > 0 && bridge->delete_calls.load() > calls; }));
  bridge->delete_error.reset();
  ASSERT_TRUE(run_until_finished(second));
  ASSERT_TRUE(second.join_blocking().value());
  EXPECT_EQ(bridge->delete_calls.load(), calls + 2);
  EXPECT_FALSE(bridge->has("p/g"));
}

// The file's own hidden copy whose delete fails beyond the release's attempts does not stay on
// the service: its delete stays owed and the background retries remove it once the service
// answers again (rewritten meanwhile, the copy goes at its new etag).
TEST_F(ReleaseFixture, AHiddenCopyWhoseDeleteFailsIsDeletedInTheBackground) {
  std::vector<std::uint64_t> fhs;
  const auto ino = unlinked_open("copy", true, 1, fhs);  // its key stands for the hidden key
  auto inode = d.inode_table->find_inode(ino);
  inode->internal_copy.set(std::make_shared<const InternalCopyRecord>(
      InternalCopyRecord{"p/copy", bridge->objects.at("p/copy").etag, 4, std::nullopt}));
  bridge->delete_error = FsError::errno_value(err::eio);
  auto releasing = base::spawn(bridge->runtime(), async_release(d, ino, fhs[0]));
  ASSERT_TRUE(run_until_finished(releasing));
  ASSERT_TRUE(releasing.join_blocking().value());
  EXPECT_EQ(count("deferred delete of a hidden copy failed — retried in the background"), 1);
  EXPECT_EQ(d.copy_delete_retries->pending(), 1u);

  bridge->after_delete = [this] { vclock.wake_watchers(); };  // the waits below watch the deletes too
  auto retries = spawn_copy_delete_retries(d);
  const int calls = bridge->delete_calls.load();
  ASSERT_TRUE(vclock.wait_until([&](std::size_t sleepers) { return sleepers > 0 && bridge->delete_calls.load() == calls; }));
  for (int round = 0; round < 3; ++round) {  // still failing: tried again after each back-off
    vclock.advance(kCopyDeleteRetryMax);
    ASSERT_TRUE(vclock.wait_until([&](std::size_t sleepers) { return sleepers > 0 && bridge->delete_calls.load() > calls + round; }));
  }
  EXPECT_TRUE(bridge->has("p/copy"));
  EXPECT_EQ(d.copy_delete_retries->pending(), 1u);

  retries.abort();  // asleep in its back-off: the delete stays owed
  (void)retries.join_blocking();
  EXPECT_EQ(d.copy_delete_retries->pending(), 1u);

  // Rewritten meanwhile: one round learns the new etag (412) and deletes at it at once.
  testing::commit_object(*bridge, "p/copy", "last writes", {});
  bridge->delete_error.reset();
  const int before = bridge->delete_calls.load();
  EXPECT_EQ(bridge->runtime_.block_on(retry_copy_deletes_once(d)).value(), 0u);
  EXPECT_EQ(bridge->delete_calls.load(), before + 2);
  EXPECT_FALSE(bridge->has("p/copy"));
  EXPECT_EQ(d.copy_delete_retries->pending(), 0u);
}

// The copy was rewritten after the unlink (412) and the status that would give its new etag
// fails: that is a failure to retry, not another client's object, so the copy still goes.
TEST_F(ReleaseFixture, ARewrittenHiddenCopyGoesEvenWhenItsStatusFailsOnce) {
  std::vector<std::uint64_t> fhs;
  const auto ino = unlinked_open("copy", true, 1, fhs);
  d.inode_table->find_inode(ino)->internal_copy.set(std::make_shared<const InternalCopyRecord>(
      InternalCopyRecord{"p/copy", bridge->objects.at("p/copy").etag, 4, std::nullopt}));
  testing::commit_object(*bridge, "p/copy", "last writes", {});
  bridge->status_error = FsError::errno_value(err::eio);
  auto releasing = base::spawn(bridge->runtime(), async_release(d, ino, fhs[0]));
  ASSERT_TRUE(vclock.wait_until([&](std::size_t sleepers) { return sleepers > 0 && bridge->status_calls.load() > 0; }));
  bridge->status_error.reset();
  ASSERT_TRUE(run_until_finished(releasing));
  ASSERT_TRUE(releasing.join_blocking().value());
  EXPECT_FALSE(bridge->has("p/copy"));
  EXPECT_FALSE(d.pending_deletes->contains("p/copy"));
  EXPECT_EQ(count("deferred delete transient failure — retry after backoff"), 1);
  EXPECT_EQ(d.copy_delete_retries->pending(), 0u);
}

TEST_F(ReleaseFixture, DirtyMetadataIsPersistedAtFlushAndRelease) {
  std::vector<std::string> labels;
  std::optional<FsError> failure;
  d.persist_dirty_meta = [&](const FuseDispatcher&, std::string_view label,
                             std::uint64_t) -> boost::asio::awaitable<std::expected<void, FsError>> {
    labels.emplace_back(label);
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, FsError>{};
  };
  const auto ino = file(1, "f", "x");
  const auto reader = opened(ino, of::rdonly), writer = opened(ino, of::wronly);
  ASSERT_TRUE(flush(d, ino, reader));
  ASSERT_TRUE(write_text(ino, writer, 0, "y"));
  ASSERT_TRUE(flush(d, ino, writer));
  EXPECT_EQ(labels, (std::vector<std::string>{"flush(metadata-only)", "flush(materialize-meta)"}));

  // A failure to persist is the caller's error, at flush and at release.
  failure = FsError::errno_value(err::eacces);
  EXPECT_EQ(errno_of(flush(d, ino, reader)), err::eacces);
  EXPECT_EQ(errno_of(release(d, ino, reader)), err::eacces);
  failure.reset();
  ASSERT_TRUE(release(d, ino, writer));
  EXPECT_EQ(labels.back(), "release(metadata-only)");

  // A sequential writer: the inode form only after its commit succeeded.
  reconfigure(sequential());
  d.persist_dirty_meta = [&](const FuseDispatcher&, std::string_view label,
                             std::uint64_t) -> boost::asio::awaitable<std::expected<void, FsError>> {
    labels.emplace_back(label);
    co_return std::expected<void, FsError>{};
  };
  const auto g = file(1, "g", "x");
  auto seq = opened(g, of::wronly);
  ASSERT_TRUE(write_text(g, seq, 0, "lost"));
  streams.writers.back()->close.result = std::unexpected(std::string("upload failed"));
  EXPECT_EQ(errno_of(release(d, g, seq)), err::eio);
  EXPECT_EQ(labels.back(), "release(metadata-only)");
  seq = opened(g, of::wronly);
  ASSERT_TRUE(write_text(g, seq, 0, "kept"));
  ASSERT_TRUE(release(d, g, seq));
  EXPECT_EQ(labels.back(), "release(seq-close-meta)");
}

// Keeps no stream: every session it is asked about has gone stale.
struct StaleHook : bridge::SharedSessionHook {
  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> check(
      bridge::NcLocation, std::uint64_t) override {
    co_return nullptr;
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release(bridge::NcLocation, std::uint64_t,
                                                              std::shared_ptr<bridge::RandomReadWriteStream>) override {
    co_return false;
  }
  boost::asio::awaitable<void> close(bool) override { co_return; }
};

TEST_F(ReleaseFixture, AFileUnlinkedWhileOpenClosesWithoutPersistingItsMetadata) {
  const auto ino = file(1, "f", "data");
  const auto writer = opened(ino, of::rdwr), reader = opened(ino, of::rdonly);
  auto inode = d.inode_table->find_inode(ino);
  set_cached_user_meta(inode, {{"k", "v"}}, true);
  ASSERT_TRUE(bridge->install_shared_session_hook(std::make_shared<StaleHook>()));
  unlink_child_entry(*d.inode_table, ino);
  inode->fill_unlink_record(1);
  const int set_meta = bridge->set_meta_calls;
  EXPECT_TRUE(release(d, ino, reader));
  EXPECT_TRUE(release(d, ino, writer));
  EXPECT_EQ(bridge->set_meta_calls, set_meta);
}

// An unlink that ran beside a close, after the closing handle had left the table, deleted the
// object with no hidden copy: what the close then failed to store had nowhere to go, and the close
// reports no loss. The same failures with the name still in place are reported.
TEST_F(ReleaseFixture, ACloseThatFailsAfterTheNameWentAwayLosesNothing) {
  auto name_goes = [&](std::uint64_t ino, const std::string& key) {
    {
      std::lock_guard lock(bridge->mutex);
      bridge->objects.erase(key);
    }
    auto inode = d.inode_table->find_inode(ino);
    unlink_child_entry(*d.inode_table, ino);
    inode->fill_unlink_record(1);
    inode->detach_mark.store(1);
  };
  for (const bool unlinked : {true, false}) {
    SCOPED_TRACE(unlinked ? "name gone" : "name kept");
    const std::string name = unlinked ? "gone" : "kept";
    // Metadata written at release (straight to the object on a mount of sequential writes), the
    // name going away while the write is on its way.
    {
      reconfigure(sequential());
      const auto ino = file(1, name + "-meta", "data");
      const auto fh = opened(ino, of::rdonly);
      set_cached_user_meta(d.inode_table->find_inode(ino), {{"k", "v"}}, true);
      bridge->before_set_meta = [&, ino](const std::string& key) {
        if (unlinked) name_goes(ino, key);
      };
      if (!unlinked) bridge->set_meta_error = FsError::errno_value(err::eio);
      const int calls = bridge->set_meta_calls;
      EXPECT_EQ(release(d, ino, fh).has_value(), unlinked);
      EXPECT_EQ(bridge->set_meta_calls, calls + 1);
      bridge->before_set_meta = nullptr;
      bridge->set_meta_error.reset();
      EXPECT_FALSE(unlinked && bridge->has("p/" + name + "-meta")) << "a deleted name comes back";
    }
    // A random read-write stream whose commit at close fails.
    {
      reconfigure(FuseConfig{});
      const auto ino = file(1, name + "-rw", "data");
      const auto fh = opened(ino, of::rdwr);
      ASSERT_TRUE(write_text(ino, fh, 0, "DATA"));
      if (unlinked) name_goes(ino, "p/" + name + "-rw");
      streams.randoms.back()->close.result = std::unexpected(std::string("status 404: NoSuchKey"));
      EXPECT_EQ(release(d, ino, fh).has_value(), unlinked);
      EXPECT_EQ(count("release: write commit failed"), unlinked ? 0 : 1);
    }
  }
}

}  // namespace
}  // namespace qoz::fs
