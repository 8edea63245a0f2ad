#include "core/sync/release_at_once.hpp"

#include <gtest/gtest.h>

#include "core/sync/core_sync.hpp"
#include "core/rename/core_unlink.hpp"
#include "core/sync/failed_commit_recovery.hpp"
#include "tests/core/support/core_op_fixture.hpp"
#include "tests/core/support/open_handles.hpp"

namespace qoz::fs {
namespace {

struct ReleaseAtOnceFixture : testing::CoreOpFixture {
  // What the request surface registers for a name opened without a stream.
  std::uint64_t open_streamless(std::uint64_t ino) {
    auto record = std::make_shared<HandleRecord>();
    record->resource.kind = HandleKind::Directory;
    record->resource.directory_form = 1;
    return testing::register_open(d, ino, record);
  }
  std::uint64_t open_count(std::uint64_t ino) { return d.inode_table->find_inode(ino)->open_count.load(); }
};

TEST_F(ReleaseAtOnceFixture, AStreamlessHandleLeavesAtOnce) {
  const auto ino = child(1, "f", kind::file);
  const auto fh = open_streamless(ino);
  ASSERT_EQ(open_count(ino), 1u);
  auto released = release_streamless_at_once(d, ino, fh);
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  EXPECT_FALSE(d.handle_table->lookup_handle(fh));
  EXPECT_EQ(open_count(ino), 0u);
  EXPECT_TRUE(bridge->has("p/f"));
}

// Where the full release must run, nothing is changed: the handle stays for it.
TEST_F(ReleaseAtOnceFixture, LeavesToTheFullReleaseWhatNeedsIt) {
  const auto ino = child(1, "f", kind::file);
  auto [reader_fh, reader] = testing::open_reader(d, ino);
  const auto lazy = open_streamless(ino);
  EXPECT_FALSE(release_streamless_at_once(d, ino, reader_fh));  // a handle with a stream
  EXPECT_FALSE(release_streamless_at_once(d, ino + 1, lazy));   // another file's number
  {
    auto held = bridge->runtime_.block_on(d.locks->acquire_namespace_write(ino)).value();
    EXPECT_FALSE(release_streamless_at_once(d, ino, lazy));  // the file's lock is taken
  }
  EXPECT_TRUE(d.handle_table->lookup_handle(reader_fh));
  EXPECT_TRUE(d.handle_table->lookup_handle(lazy));
  EXPECT_EQ(open_count(ino), 2u);
  EXPECT_TRUE(release_streamless_at_once(d, ino, lazy));
  EXPECT_TRUE(release(d, ino, reader_fh));
}

// The last handle of a file removed while open still deletes the hidden copy, and a handle that
// is not the last leaves it for the last one.
TEST_F(ReleaseAtOnceFixture, TheLastHandleOfARemovedFileDeletesItsCopy) {
  const auto ino = child(1, "f", kind::file);
  auto [reader_fh, reader] = testing::open_reader(d, ino);
  const auto first = open_streamless(ino), last = open_streamless(ino);
  ASSERT_TRUE(bridge->runtime_.block_on(unlink(d, EntryOpHooks{}, {}, 1, "f", std::nullopt)).value());
  const std::string hidden = *d.inode_table->find_inode(ino)->current_key();
  ASSERT_TRUE(bridge->has(hidden));
  ASSERT_TRUE(release(d, ino, reader_fh));
  EXPECT_FALSE(release_streamless_at_once(d, ino, first));  // the copy's release takes the lock exclusively
  ASSERT_TRUE(release(d, ino, first));
  EXPECT_TRUE(bridge->has(hidden));
  ASSERT_TRUE(release(d, ino, last));
  EXPECT_FALSE(bridge->has(hidden));
  EXPECT_FALSE(d.pending_deletes->contains(hidden));
}

// The last handle of a file that owes the refetch a failed commit left: it leaves the table here
// and the refetch runs as the full release would run it; a handle that is not the last leaves it.
TEST_F(ReleaseAtOnceFixture, TheLastHandleSettlesWhatAFailedCommitOwes) {
  const auto ino = child(1, "f", kind::file);
  const auto first = open_streamless(ino), last = open_streamless(ino);
  const auto inode = d.inode_table->find_inode(ino);
  inode->commit_recovery.store(commit_recovery::refetch);
  const auto refetches = bridge->status_entry_calls.load();
  ASSERT_TRUE(release_streamless_at_once(d, ino, first));
  EXPECT_EQ(bridge->status_entry_calls.load(), refetches);
  EXPECT_TRUE(owes_commit_recovery(*inode));
  auto released = release_streamless_at_once(d, ino, last);
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  EXPECT_FALSE(d.handle_table->lookup_handle(last));
  EXPECT_GT(bridge->status_entry_calls.load(), refetches);
  EXPECT_FALSE(owes_commit_recovery(*inode));
}

}  // namespace
}  // namespace qoz::fs
