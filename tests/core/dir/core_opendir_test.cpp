// Opening, reading and closing a directory over the bridge fake: admission, pins and permission of
// opendir, the snapshot a handle carries, releasedir's bookkeeping, and ReadDirectory entries
// resolved from a snapshot by the cheapest route that still describes the child.
#include "core/dir/core_opendir.hpp"

#include <gtest/gtest.h>

#include "core/dir/core_dir_populate.hpp"
#include "core/dir/core_readdir.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs {
namespace {

struct OpendirFixture : testing::CoreOpFixture {
  std::expected<std::uint64_t, FsError> open(std::uint64_t ino, CallerIdentity who = {}) {
    return opendir_entry(d, who, ino);
  }
  std::shared_ptr<const ListingSnapshot> listing_of(std::uint64_t fh) {
    auto record = d.handle_table->lookup_handle(fh);
    return record ? record->resource.directory->listing : nullptr;
  }
  void set_owner(std::uint64_t ino, std::optional<std::uint32_t> mode, std::uint32_t uid, std::uint32_t gid) {
    auto inode = d.inode_table->find_inode(ino);
    std::unique_lock lock(inode->state_lock);
    inode->state.mode = mode;
    inode->state.uid = uid;
    inode->state.gid = gid;
  }
};

TEST_F(OpendirFixture, OpenCarriesTheSnapshotAndCloseGivesEverythingBack) {
  bridge->put("p/d/a");
  const auto dir = child(1, "d", kind::directory);
  d.inode_table->dec_kernel_refcount(dir, 1);
  auto fh = open(dir);
  ASSERT_TRUE(fh) << fh.error().display();
  auto inode = d.inode_table->find_inode(dir);
  EXPECT_EQ(inode->open_count.load(), 1u);
  EXPECT_EQ(d.handle_table->open_count(), 1u);
  ASSERT_TRUE(listing_of(*fh));
  EXPECT_EQ(listing_of(*fh)->entries.size(), 1u);

  // A second handle while the listing is fresh shares the snapshot; one opened after the
  // directory changed carries the newer one, and the older handle keeps its own.
  auto fh2 = open(dir);
  ASSERT_TRUE(fh2);
  EXPECT_EQ(listing_of(*fh2), listing_of(*fh));
  d.inode_table->invalidate_dir_listing(dir);
  bridge->put("p/d/b");
  auto fh3 = open(dir);
  ASSERT_TRUE(fh3);
  EXPECT_EQ(listing_of(*fh3)->entries.size(), 2u);
  EXPECT_EQ(listing_of(*fh)->entries.size(), 1u);

  const int listings = bridge->dir_listings;
  releasedir(d, dir, *fh3);
  releasedir(d, dir, *fh2);
  EXPECT_TRUE(d.inode_table->find_inode(dir));  // one handle still open
  releasedir(d, dir, *fh);
  releasedir(d, dir, *fh);  // twice: nothing more to give back
  EXPECT_EQ(inode->open_count.load(), 0u);
  EXPECT_EQ(d.handle_table->open_count(), 0u);
  EXPECT_FALSE(d.handle_table->lookup_handle(*fh));
  EXPECT_EQ(bridge->dir_listings, listings);  // closing sends nothing
}

TEST_F(OpendirFixture, TheLastCloseOfAReplacedDirectoryDropsItsTombstone) {
  const auto dir = child(1, "victim", kind::directory);
  auto fh1 = open(dir);
  auto fh2 = open(dir);
  ASSERT_TRUE(fh1 && fh2);
  // A rename replaced the open directory: out of the namespace, its key a tombstone.
  auto inode = d.inode_table->find_inode(dir);
  inode->fill_unlink_record(1);
  inode->fill_unlink_record(1);
  ASSERT_TRUE(inode->unlinked() && inode->detached());
  d.pending_deletes->insert("p/victim/", dir);
  releasedir(d, dir, *fh1);
  EXPECT_TRUE(d.pending_deletes->contains("p/victim/"));  // another handle is still open
  releasedir(d, dir, *fh2);
  EXPECT_FALSE(d.pending_deletes->contains("p/victim/"));
}

TEST_F(OpendirFixture, FailuresLeaveNoHandleSlotOrOpenCount) {
  auto unknown = open(777777);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), FsError::errno_value(err::estale));
  EXPECT_EQ(d.handle_table->open_count(), 0u);

  const auto hidden = child(1, ".fuse_hidden", kind::directory);
  auto refused = open(hidden);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::errno_value(err::eacces));
  EXPECT_EQ(d.inode_table->find_inode(hidden)->open_count.load(), 0u);
  EXPECT_EQ(d.handle_table->open_count(), 0u);
}

TEST_F(OpendirFixture, ReadPermissionForCallersOtherThanRoot) {
  const auto dir = child(1, "d", kind::directory);
  struct Case {
    const char* what;
    std::optional<std::uint32_t> mode;
    CallerIdentity who;
    bool allowed;
  } cases[] = {
      {"root ignores the mode", 0000, {0, 0}, true},
      {"owner without 0400", 0044, {10, 20}, false},
      {"owner with 0400", 0400, {10, 99}, true},
      {"group decided by 0040", 0040, {11, 20}, true},
      {"group without 0040", 0404, {11, 20}, false},
      {"other decided by 0004", 0004, {11, 21}, true},
      {"other without 0004", 0770, {11, 21}, false},
      {"no mode: the configured dir_mode (0755)", std::nullopt, {11, 21}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_owner(dir, c.mode, 10, 20);
    auto fh = open(dir, c.who);
    EXPECT_EQ(fh.has_value(), c.allowed);
    if (fh) {
      releasedir(d, dir, *fh);
    } else {
      EXPECT_EQ(fh.error(), FsError::errno_value(err::eacces));
    }
    EXPECT_EQ(d.inode_table->find_inode(dir)->open_count.load(), 0u);
  }
}

// ReadDirectory entries. The lookup hook stands in for the lookup family: it materialises the
// child from the fake store with one kernel reference, or answers ENOENT.
struct ReaddirFixture : OpendirFixture {
  int lookups = 0;
  DirOpHooks hooks{
      [this](CallerIdentity, std::uint64_t parent, std::string name) -> boost::asio::awaitable<LookupAnswer> {
        ++lookups;
        const std::string key = **d.inode_table->directory_prefix(parent) + name;
        if (!bridge->has(key)) co_return std::unexpected(FsError::errno_value(err::enoent));
        ChildObservation obs;
        obs.query_epoch = current_publish_epoch();
        obs.settle = true;
        obs.take_kernel_ref = true;
        auto made = materialize_child_entry(*d.inode_table, parent, name, obs, [](std::uint64_t) { return false; });
        if (!made) co_return std::unexpected(made.error());
        co_return std::pair{made->ino, d.inode_table->find_inode(made->ino)};
      },
      {}};

  ReaddirAnswer read(std::uint64_t dir, const ListingSnapshotEntry& e) {
    return bridge->runtime_.block_on(readdir_snapshot(d, hooks, dir, e)).value();
  }
  std::shared_ptr<const ListingSnapshot> snapshot(std::uint64_t dir) {
    return bridge->runtime_.block_on(populate_dir_children(d, dir)).value().value();
  }
  // Evicts an idle child the way memory pressure would.
  void evict(std::uint64_t ino) {
    std::vector<std::uint64_t> evicted;
    d.inode_table->maybe_evict_inode(ino, evicted);
    ASSERT_FALSE(d.inode_table->find_inode(ino));
  }
};

TEST_F(ReaddirFixture, LiveEvictedAndChangedEntries) {
  bridge->put("p/f");
  bridge->put("p/g");
  auto s = snapshot(1);
  ASSERT_EQ(s->entries.size(), 2u);
  const auto& f = s->entries[0];
  const auto& g = s->entries[1];

  // Live: answered from the inode, its kernel references as they were.
  auto answer = read(1, f);
  ASSERT_TRUE(std::holds_alternative<WindowsFileInfo>(answer));
  EXPECT_EQ(std::get<WindowsFileInfo>(answer).index_number, f.ino);
  EXPECT_EQ(d.inode_table->find_inode(f.ino)->kernel_refcount.load(), 0u);

  // Evicted, directory unchanged: re-made from the listed attributes, without a lookup.
  evict(f.ino);
  answer = read(1, f);
  ASSERT_TRUE(std::holds_alternative<WindowsFileInfo>(answer));
  EXPECT_EQ(lookups, 0);
  const auto remade = d.inode_table->find_child_ino(1, "f");
  ASSERT_TRUE(remade);
  EXPECT_EQ(d.inode_table->find_inode(*remade)->kernel_refcount.load(), 0u);

  // Evicted after the directory changed: a full lookup; deleted meanwhile: skipped.
  evict(g.ino);
  d.inode_table->invalidate_dir_listing(1);
  answer = read(1, g);
  ASSERT_TRUE(std::holds_alternative<WindowsFileInfo>(answer));
  EXPECT_EQ(lookups, 1);
  evict(*d.inode_table->find_child_ino(1, "g"));
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects.erase("p/g");
  }
  EXPECT_TRUE(std::holds_alternative<ReaddirSkip>(read(1, g)));
}

TEST_F(ReaddirFixture, KindsWindowsCannotShowAndFailingAttributeLoads) {
  bridge->put("p/pipe");
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects["p/pipe"].metadata["mode"] = "4516";  // a FIFO
  }
  bridge->put("p/f");
  auto s = snapshot(1);
  ASSERT_EQ(s->entries.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ReaddirSkip>(read(1, s->entries[1])));  // "pipe"

  // An attribute load that fails for any reason but the child being gone ends the request with
  // that error; the entry is not listed from what its inode holds, and not asked again.
  const FsError failures[] = {
      FsError::errno_value(err::eacces),
      FsError::errno_value(err::eio),
      FsError::internal("NC client error: reset"),
      FsError::errno_value(err::eintr),
  };
  for (const auto& error : failures) {
    SCOPED_TRACE(error.display());
    auto loads = std::make_shared<int>(0);
    hooks.compute_file_attributes = [&error, loads](InodeRef) -> boost::asio::awaitable<std::expected<void, FsError>> {
      ++*loads;
      co_return std::unexpected(error);
    };
    auto answer = read(1, s->entries[0]);
    EXPECT_EQ(*loads, 1);
    ASSERT_TRUE(std::holds_alternative<FsError>(answer));
    EXPECT_EQ(std::get<FsError>(answer), error);
    EXPECT_EQ(d.inode_table->find_inode(s->entries[0].ino)->kernel_refcount.load(), 0u);
  }
  EXPECT_EQ(lookups, 0);

  // A child gone while its attributes load is looked up once more.
  hooks.compute_file_attributes = [](InodeRef) -> boost::asio::awaitable<std::expected<void, FsError>> {
    co_return std::unexpected(FsError::errno_value(err::enoent));
  };
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects.erase("p/f");
  }
  EXPECT_TRUE(std::holds_alternative<ReaddirSkip>(read(1, s->entries[0])));
  EXPECT_EQ(lookups, 1);
}

// An entry that only a lookup can resolve, and whose lookup fails, ends the request with the
// lookup's error, whether or not the listing gave attributes for it.
TEST_F(ReaddirFixture, AFailingLookupEndsTheRequest) {
  bridge->put("p/f");
  auto s = snapshot(1);
  ASSERT_EQ(s->entries.size(), 1u);
  ASSERT_TRUE(s->entries[0].listed);
  evict(s->entries[0].ino);
  d.inode_table->invalidate_dir_listing(1);  // the listed record no longer stands in for the child
  const ListingSnapshotEntry by_name{.name = "f", .ino = 0, .listed = nullptr, .kind = kind::file};
  const ListingSnapshotEntry as_listed{.name = "f", .ino = 0, .listed = s->entries[0].listed, .kind = kind::file};
  const FsError failures[] = {
      FsError::errno_value(err::enametoolong),
      FsError::errno_value(err::eio),
      FsError::errno_value(err::eintr),
  };
  for (const auto& error : failures) {
    SCOPED_TRACE(error.display());
    int calls = 0;
    DirOpHooks failing{[&](CallerIdentity, std::uint64_t, std::string) -> boost::asio::awaitable<LookupAnswer> {
                         ++calls;
                         co_return std::unexpected(error);
                       },
                       {}};
    for (const auto* entry : {&by_name, &as_listed}) {
      auto answer = bridge->runtime_.block_on(readdir_snapshot(d, failing, 1, *entry)).value();
      ASSERT_TRUE(std::holds_alternative<FsError>(answer));
      EXPECT_EQ(std::get<FsError>(answer), error);
    }
    EXPECT_EQ(calls, 2);
  }
}

}  // namespace
}  // namespace qoz::fs
