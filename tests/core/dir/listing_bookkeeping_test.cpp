#include "core/dir/listing_bookkeeping.hpp"

#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"
#include "core/dir/core_dir_services.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/inode_table/write_session.hpp"
#include "tests/base/toolkit_test_support.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

std::uint64_t child(InodeTable& table, std::uint64_t parent, const std::string& name, std::uint8_t k,
                    bool kernel_ref = false) {
  ChildObservation obs;
  obs.attrs.etag = "e";
  obs.attrs.size = 1;
  obs.query_epoch = current_publish_epoch();
  obs.settle = true;
  obs.take_kernel_ref = kernel_ref;
  obs.kind = k;
  return materialize_child_entry(table, parent, name, obs, [](std::uint64_t) { return false; })->ino;
}

TEST(ListingBookkeeping, ListedEntryKinds) {
  EXPECT_EQ(listed_entry_kind(false, std::nullopt), kind::directory);
  EXPECT_EQ(listed_entry_kind(true, std::nullopt), kind::file);
  EXPECT_EQ(listed_entry_kind(true, "33188"), kind::file);
  EXPECT_EQ(listed_entry_kind(true, "16877"), kind::file);  // an object is never a directory
  EXPECT_EQ(listed_entry_kind(true, "41471"), kind::symlink);
  EXPECT_EQ(listed_entry_kind(true, "junk"), kind::file);
}

TEST(ListingBookkeeping, ListingAgeAgainstTheTtl) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  InodeTable table{InodeTableOptions{"", "", 100}};
  {
    auto rec = table.lock_dir_record(1, true);
    rec->listing = DirListing{vclock.steady_now(), true};
  }
  vclock.advance(29s);
  EXPECT_FALSE(dir_listing_stale(table, 1, 30s));
  vclock.advance(1s);
  EXPECT_TRUE(dir_listing_stale(table, 1, 30s));
}

TEST(ListingBookkeeping, ReconcileKeepsWhatMustStay) {
  InodeTable table{InodeTableOptions{"", "", 100}};
  auto handles = FileHandleTable::create(0);
  const auto gone = child(table, 1, "gone", kind::file);
  const auto open = child(table, 1, "open", kind::file);
  const auto pending = child(table, 1, "pending", kind::file);
  const auto listed = child(table, 1, "listed", kind::file);
  table.find_inode(open)->open_count = 1;
  ReconcileContext ctx{table, *handles, [](const std::string& key) { return key == "pending"; }};
  ReconcileCounters counters;
  auto removed = reconcile_dir_children(ctx, 1, {"listed"}, counters);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], std::make_pair(std::string("gone"), gone));
  EXPECT_EQ(counters.kept, 2u);
  EXPECT_FALSE(table.find_inode(gone));
  EXPECT_TRUE(table.find_child_ino(1, "open"));
  EXPECT_TRUE(table.find_child_ino(1, "pending"));
  EXPECT_EQ(table.find_child_ino(1, "listed"), listed);
  (void)pending;
}

TEST(ListingBookkeeping, UnlinkChildEntryLeavesARecreatedName) {
  InodeTable table{InodeTableOptions{"", "", 100}};
  const auto old = child(table, 1, "n", kind::file, true);
  const auto fresh = child(table, 1, "n", kind::directory, true);
  ASSERT_NE(old, fresh);
  EXPECT_FALSE(unlink_child_entry(table, old));
  EXPECT_EQ(table.find_child_ino(1, "n"), fresh);
  EXPECT_TRUE(unlink_child_entry(table, fresh));
  EXPECT_FALSE(table.find_child_ino(1, "n"));
}

// A kind change completes: the parent's name leads to the new inode, the subdirectory count follows
// the new kind, the old key leaves the index (only while it still names the old inode) and only a
// new directory is indexed and gets a record of its own.
TEST(ListingBookkeeping, DetachMovesTheNameToTheNewIdentity) {
  struct Case {
    const char* name;
    std::uint8_t old_kind, new_kind;
    bool old_key_retaken;  // another inode took the old key meanwhile
    std::string old_key, new_key;
    std::int64_t subdirs;  // change of the parent's subdirectory count
  };
  const Case cases[] = {
      {"file to folder", kind::file, kind::directory, false, "n", "n/", 1},
      {"folder to link", kind::directory, kind::symlink, false, "n/", "n", -1},
      {"file to link", kind::file, kind::symlink, false, "n", "n", 0},
      {"old key retaken", kind::file, kind::directory, true, "n", "n/", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InodeTable table{InodeTableOptions{"", "", 100}};
    (void)child(table, 1, "sub", kind::directory);
    const auto old = child(table, 1, "n", c.old_kind);
    InodeRef old_inode = table.find_inode(old);
    const std::uint64_t key_holder = c.old_key_retaken ? 999 : old;
    table.key_index_set(c.old_key, key_holder);  // a file's key is indexed once it was opened
    std::uint64_t generation = 0;
    std::uint32_t subdirs = 0;
    {
      auto rec = table.lock_dir_record(1, false);
      generation = rec->generation;
      subdirs = rec->subdir_count;
    }
    auto changed = rekey_for_kind_change(table, *old_inode, c.new_kind);
    ASSERT_TRUE(changed);
    EXPECT_EQ(table.find_child_ino(1, "n"), old);  // nothing named before the move completes
    EXPECT_FALSE(changed->done);

    detach_inode_from_parent(*changed, *old_inode);
    EXPECT_TRUE(changed->done);
    EXPECT_EQ(table.find_child_ino(1, "n"), changed->ino);
    {
      auto rec = table.lock_dir_record(1, false);
      EXPECT_EQ(rec->generation, generation + 1);
      EXPECT_EQ(static_cast<std::int64_t>(rec->subdir_count) - subdirs, c.subdirs);
    }
    const bool new_dir = c.new_kind == kind::directory;
    EXPECT_EQ(*changed->inode->current_key(), c.new_key);
    if (c.old_key != c.new_key) {
      EXPECT_EQ(table.key_index_get(c.old_key), c.old_key_retaken ? std::optional<std::uint64_t>(999) : std::nullopt);
    }
    EXPECT_EQ(table.key_index_get(c.new_key), new_dir ? std::optional(changed->ino) : std::nullopt);
    EXPECT_EQ(table.dir_record(changed->ino) != nullptr, new_dir);
    EXPECT_FALSE(old_inode->marked());  // retiring the old inode is the caller's
  }
}

TEST(ListingBookkeeping, StreamsBoundToAnInodeAreReportedOnce) {
  base::testing::Loop loop;
  auto inode = std::make_shared<Inode>(5, InodeLocation{make_text("k"), make_text("k"), 1}, kind::file, AttrSnapshot{});
  auto stream = std::make_shared<testing::FakeRwStream>();
  auto registry = inode->write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
  auto a = InodeWriteEntity::create(make_text("k"), stream, registry, std::nullopt);
  auto b = InodeWriteEntity::create(make_text("k"), stream, registry, std::nullopt);
  auto renamed = InodeWriteEntity::create(make_text("other"), std::make_shared<testing::FakeRwStream>(), registry,
                                          std::nullopt);
  for (auto& e : {a, b, renamed}) register_write_entity(*inode, e);
  auto sa = attach_write_session(a, true).value();
  auto sb = attach_write_session(b, true).value();
  auto sr = attach_write_session(renamed, true).value();
  EXPECT_EQ(find_active_write_entity(*inode, "k"), a);  // the oldest that qualifies: the file's own

  auto same = [stream](const std::string&) -> awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> {
    co_return stream;
  };
  auto h = loop.spawn(unlink_release_stream(inode, same));
  auto found = loop.finish(h).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);

  auto failing = [](const std::string&) -> awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> {
    co_return std::unexpected(FsError::errno_value(err::enametoolong));
  };
  auto h2 = loop.spawn(unlink_release_stream(inode, failing));
  EXPECT_EQ(loop.finish(h2).value().error(), FsError::errno_value(err::enametoolong));
  for (auto* s : {sa.get(), sb.get(), sr.get()}) s->take_release();
}

}  // namespace
}  // namespace qoz::fs
