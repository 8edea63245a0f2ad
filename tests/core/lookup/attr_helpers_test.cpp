#include "core/lookup/attr_helpers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/log_capture.hpp"
#include "base/virtual_clock.hpp"
#include "core/sync/deferred_delete.hpp"
#include "core/dispatcher/directory_names_cache.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "tests/core/support/read_lock_probe.hpp"

namespace qoz::fs {
namespace {

TEST(AttrHelpers, LocalSizeWinsAndTheBoundIsSigned64) {
  base::log::LogCapture capture("warn");
  Inode inode(3, InodeLocation{make_text("k"), make_text("k"), 1}, kind::file, AttrSnapshot{std::nullopt, "e", {}, 10, 1});
  EXPECT_EQ(reconcile_committed_size(3, 4, "flush", 10, inode), 10u);
  EXPECT_EQ(reconcile_committed_size(3, 4, "flush", std::nullopt, inode), 10u);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(reconcile_committed_size(3, 4, "rename(materialize)", 12, inode), 10u);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].field("backend_size"), "12");

  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(checked_committed_size(kMax).value(), kMax);
  EXPECT_EQ(checked_committed_size(kMax + 1).error(), FsError::errno_value(err::efbig));
}


// What an unlink conditions its delete on: nothing for a never-published file, the known etag,
// or nothing for a published file whose etag is unknown (asked of the service).
TEST(AttrHelpers, UnlinkSnapshotRecordsTheDeleteCondition) {
  struct Case {
    std::uint8_t content_state;
    std::optional<std::string> etag;
    std::uint8_t want;
  };
  const Case cases[] = {{content::unknown, "e1", 0}, {content::settled, "e1", 1}, {content::settled, std::nullopt, 2},
                        {content::settled, "", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag.value_or("<none>"));
    Inode inode(3, InodeLocation{make_text("k"), make_text("k"), 1}, kind::file,
                AttrSnapshot{std::nullopt, c.etag, {}, 10, 1});
    inode.content_state.store(c.content_state);
    store_delete_etag(inode, "stale");
    testing::RecursiveReadLockProbe probe;
    EXPECT_EQ(unlink_attr_snapshot(inode), c.want);
    EXPECT_EQ(probe.recursive_reads(), 0u) << "the inode's state lock was read-locked twice";
    EXPECT_EQ(read_delete_etag(inode), c.want == 1 ? c.etag : std::nullopt);
  }
}

// A materialised random-write object: refused with a negative size; else the inode takes it, and
// the parent's cached names go only when the inode had published nothing.
TEST(AttrHelpers, RegisterMaterializedObject) {
  auto names = DirectoryNamesCache::create(std::chrono::seconds(60));
  auto fill_parent = [&] {
    auto fill = names->begin_fill(1);
    ASSERT_TRUE(names->finish_fill(fill, {"other"}));
    ASSERT_TRUE(names->get(1));
  };
  auto inode = std::make_shared<Inode>(3, InodeLocation{make_text("k"), make_text("k"), 1}, kind::file,
                                       AttrSnapshot{std::nullopt, std::nullopt, {}, 0, 1});
  inode->content_state.store(content::unknown);
  fill_parent();
  auto refused = register_materialized_object(inode, *names, "e9", -1, std::nullopt, 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), FsError::internal("materialized random-write object has negative size").display());
  EXPECT_TRUE(names->get(1));
  EXPECT_EQ(inode->content_state.load(), content::unknown);

  ASSERT_TRUE(register_materialized_object(inode, *names, "e9", 42, 5, 7));
  EXPECT_FALSE(names->get(1));
  EXPECT_EQ(inode->content_state.load(), content::settled);
  const AttrSnapshot seen = snapshot_inode_attrs(*inode, false);
  EXPECT_EQ(seen.size, 42u);
  EXPECT_EQ(seen.etag, "e9");

  fill_parent();
  ASSERT_TRUE(register_materialized_object(inode, *names, "e10", 43, std::nullopt, 8));
  EXPECT_TRUE(names->get(1));  // already published: the listing knew the object
  EXPECT_EQ(snapshot_inode_attrs(*inode, false).etag, "e10");
}

TEST(GetattrSnapshot, FreshnessAndUnlinkedInodes) {
  using namespace std::chrono_literals;
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  InodeTable table{InodeTableOptions{"", "", 100}};
  ChildObservation obs;
  obs.attrs = AttrSnapshot{std::nullopt, "e", vclock.steady_now(), 3, 100};
  obs.query_epoch = current_publish_epoch();
  obs.settle = true;
  obs.take_kernel_ref = true;
  const auto ino = materialize_child_entry(table, 1, "f", obs, [](std::uint64_t) { return false; })->ino;
  EXPECT_TRUE(getattr_snapshot(table, ino, 1s, true)->fresh);
  vclock.advance(1s);
  EXPECT_FALSE(getattr_snapshot(table, ino, 1s, true)->fresh);
  EXPECT_TRUE(getattr_snapshot(table, 1, 1s, true)->is_dir);
  EXPECT_EQ(getattr_snapshot(table, 999, 1s, true).error(), FsError::errno_value(err::enoent));
  // Instance mounts: a file directly under the root cannot exist.
  EXPECT_EQ(getattr_snapshot(table, ino, 1s, false).error(), FsError::errno_value(err::eio));
  auto inode = table.find_inode(ino);
  inode->fill_unlink_record(1);
  EXPECT_TRUE(getattr_snapshot(table, ino, 1s, true)->served_under_unlink_mark);
  inode->kernel_refcount = 0;
  EXPECT_EQ(getattr_snapshot(table, ino, 1s, true).error(), FsError::errno_value(err::enoent));
}

}  // namespace
}  // namespace qoz::fs
