#include "core/dispatcher/attr_helpers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/log_capture.hpp"
#include "base/virtual_clock.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"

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
