#include "core/dir/core_dir.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "core/lookup/core_lookup.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs {
namespace {

using Result = std::expected<void, FsError>;

struct DirFixture : testing::CoreOpFixture {
  Result probe(std::uint64_t ino) { return bridge->runtime_.block_on(dir_empty_probe(d, ino)).value(); }
  Result remove(const std::string& name, std::optional<std::uint64_t> expected = std::nullopt,
                CallerIdentity who = {}, std::uint64_t parent = 1) {
    return bridge->runtime_.block_on(rmdir(d, EntryOpHooks{}, who, parent, name, expected)).value();
  }
};

std::int32_t number(const Result& r) { return testing::error_number(r); }

TEST_F(DirFixture, EmptyProbeCountsOnlyVisibleObjectsBelowThePrefix) {
  const auto dir = child(1, "d", kind::directory);
  ASSERT_TRUE(bridge->has("p/d/"));
  struct Case {
    const char* what;
    std::vector<std::string> objects;
    std::vector<std::string> pending;
    std::int32_t expected;
  } cases[] = {
      {"marker only", {}, {}, 0},
      {"sibling with the same leading bytes", {"p/dx", "p/d"}, {}, 0},
      {"only pending deletes", {"p/d/a", "p/d/b/c"}, {"p/d/a", "p/d/b/c"}, 0},
      {"one object three levels down", {"p/d/x/y/z"}, {}, err::enotempty},
      {"one of two pending", {"p/d/a", "p/d/b"}, {"p/d/a"}, err::enotempty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bridge->objects.clear();
    bridge->put("p/d/");
    for (const auto& o : c.objects) bridge->put(o);
    d.pending_deletes = std::make_shared<PendingDeletes>();
    for (const auto& k : c.pending) d.pending_deletes->insert(k, 0);
    d.directory_names->reset_empty(dir);
    EXPECT_EQ(number(probe(dir)), c.expected);
    // A non-empty answer drops the names the core had for the directory.
    EXPECT_EQ(names_cached(dir), c.expected == 0);
  }
}

TEST_F(DirFixture, EmptyProbeErrorsAndUnknownInodes) {
  const auto dir = child(1, "d", kind::directory);
  d.directory_names->reset_empty(dir);
  bridge->fail_listing = FsError::errno_value(err::eio);
  EXPECT_EQ(number(probe(dir)), err::eio);  // the listing's error, not ENOTEMPTY
  EXPECT_TRUE(names_cached(dir));
  bridge->fail_listing.reset();

  const int before = bridge->listings;
  EXPECT_TRUE(probe(987654));  // not in the table: nothing to ask
  EXPECT_EQ(bridge->listings, before);
}

TEST_F(DirFixture, RmdirRemovesTheMarkerAndTheEntry) {
  const auto dir = child(1, "d", kind::directory);
  const auto implicit_dir = child(1, "i", kind::directory, /*with_object=*/false);
  bridge->put("p/i/gone");
  d.pending_deletes->insert("p/i/gone", 0);
  d.inode_table->set_inode_times(1, std::nullopt, 1);
  d.directory_names->reset_empty(1);

  ASSERT_TRUE(remove("d"));
  EXPECT_FALSE(bridge->has("p/d/"));
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "d"));
  EXPECT_FALSE(d.inode_table->key_index_get("p/d/"));
  EXPECT_FALSE(names_cached(1));
  {
    auto root = d.inode_table->find_inode(1);
    std::shared_lock lock(root->state_lock);
    EXPECT_GT(root->state.mtime, 1u);
  }
  if (auto inode = d.inode_table->find_inode(dir)) {
    EXPECT_TRUE(inode->detached());
  }

  // No marker, only an object whose delete is under way: the service's "not found" is success.
  ASSERT_TRUE(remove("i"));
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "i"));
  (void)implicit_dir;
}

// A folder's times move to the removal of an entry in it and stay there when the folder is looked
// up again (its stored times are older), also when nothing references the folder: the request
// surface gives every lookup's reference back at once, and the removed child must not take its
// unreferenced parent out of the table with it.
TEST_F(DirFixture, FolderTimesAfterAnRmdirInsideStayAtTheRemoval) {
  const auto dir = child(1, "d", kind::directory);
  bridge->put_with("p/d/", "", {{"mtime", "1000"}, {"ctime", "1000"}, {"mode", "16877"}});
  const auto sub = child(dir, "sub", kind::directory);
  const LookupRequest again{1, "d", CallerIdentity{}};
  ASSERT_TRUE(lookup_blocking(d, again));  // known as a mount knows it; the reference goes back
  d.inode_table->dec_kernel_refcount(dir, 1);
  d.inode_table->dec_kernel_refcount(sub, 1);
  const FileTime before = base::filetime_from_system(base::system_now());
  ASSERT_TRUE(remove("sub", std::nullopt, {}, dir));
  ASSERT_EQ(d.inode_table->find_child_ino(1, "d"), dir);
  auto times = [&] {
    auto inode = d.inode_table->find_inode(*d.inode_table->find_child_ino(1, "d"));
    std::shared_lock lock(inode->state_lock);
    return std::pair{inode->state.posix_mtime.value_or(0), inode->state.ctime.value_or(0)};
  };
  EXPECT_GE(times().first, before);
  EXPECT_GE(times().second, before);
  auto looked = lookup_blocking(d, again);
  ASSERT_TRUE(looked) << looked.error().display();
  EXPECT_EQ(looked->ino, dir);
  EXPECT_GE(times().first, before);
  EXPECT_GE(times().second, before);
}

TEST_F(DirFixture, RmdirRefusalsLeaveTheFolderAlone) {
  const auto dir = child(1, "d", kind::directory);
  child(1, "f", kind::file);
  const auto full = child(1, "full", kind::directory);
  child(full, "inner", kind::file);
  child(1, "remote", kind::directory);
  bridge->put("p/remote/x");
  child(1, ".fuse_hidden01", kind::directory);

  struct Case {
    const char* what;
    std::string name;
    std::optional<std::uint64_t> expected_ino;
    CallerIdentity who;
    std::int32_t expected;
  } cases[] = {
      {"missing name", "nope", std::nullopt, {}, err::enoent},
      {"a file", "f", std::nullopt, {}, err::enotdir},
      {"another inode expected", "d", dir + 1000, {}, err::estale},
      {"name over 1024 bytes", std::string(1025, 'n'), std::nullopt, {}, err::enametoolong},
      {"key over 1024 bytes", std::string(1024, 'n'), std::nullopt, {}, err::enametoolong},
      {"hidden internal copy", ".fuse_hidden01", std::nullopt, {}, err::eacces},
      {"local child", "full", std::nullopt, {}, err::enotempty},
      {"child only on the service", "remote", std::nullopt, {}, err::enotempty},
      {"caller may not write the parent", "d", std::nullopt, {4242, 4242}, err::eacces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(number(remove(c.name, c.expected_ino, c.who)), c.expected);
  }
  EXPECT_EQ(bridge->delete_calls, 0);
  EXPECT_TRUE(bridge->has("p/d/"));
  EXPECT_TRUE(bridge->has("p/remote/"));
  EXPECT_EQ(d.inode_table->find_child_ino(1, "d"), dir);

  FuseConfig ro;
  ro.ro = true;
  d = make(ro);
  child(1, "d", kind::directory);
  EXPECT_EQ(number(remove("d")), err::erofs);
  FuseConfig no_delete;
  no_delete.qoz_allow_delete = false;
  d = make(no_delete);
  child(1, "d", kind::directory);
  EXPECT_EQ(number(remove("d")), err::eacces);
  EXPECT_TRUE(bridge->has("p/d/"));
}

TEST_F(DirFixture, ChildArrivingDuringRemovalKeepsTheFolder) {
  const auto dir = child(1, "d", kind::directory);
  // Lands on the service after the first probe, while the marker delete runs.
  bridge->after_listing = [this](int n) {
    if (n == 1) bridge->put("p/d/late");
  };
  EXPECT_EQ(number(remove("d")), err::enotempty);
  // The marker stays deleted; the folder lives on through the object under it.
  EXPECT_FALSE(bridge->has("p/d/"));
  EXPECT_TRUE(bridge->has("p/d/late"));
  EXPECT_EQ(bridge->marker_puts, 0);
  EXPECT_EQ(d.inode_table->find_child_ino(1, "d"), dir);
}

TEST_F(DirFixture, MarkerDeleteFailures) {
  struct Case {
    const char* what;
    FsError failure;
    std::int32_t expected;
  } cases[] = {
      {"service refuses a non-empty folder", FsError::errno_value(err::eexist), err::enotempty},
      {"other service error", FsError::errno_value(err::eio), err::eio},
  };
  const auto dir = child(1, "d", kind::directory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bridge->delete_error = c.failure;
    EXPECT_EQ(number(remove("d")), c.expected);
    EXPECT_TRUE(bridge->has("p/d/"));
    EXPECT_EQ(d.inode_table->find_child_ino(1, "d"), dir);
  }
}

TEST_F(DirFixture, ConcurrentRemovalsOfOneFolderSucceedOnce) {
  child(1, "d", kind::directory);
  // The removals keep a reference to the hooks while they run on the runtime: a named object, not
  // a temporary that ends with the statement.
  const EntryOpHooks hooks{};
  auto a = base::spawn(bridge->runtime(), rmdir(d, hooks, {}, 1, "d", std::nullopt));
  auto b = base::spawn(bridge->runtime(), rmdir(d, hooks, {}, 1, "d", std::nullopt));
  const Result ra = a.join_blocking().value();
  const Result rb = b.join_blocking().value();
  EXPECT_EQ(ra.has_value() + rb.has_value(), 1);
  EXPECT_EQ(number(ra) + number(rb), err::enoent);
  EXPECT_FALSE(bridge->has("p/d/"));
}

}  // namespace
}  // namespace qoz::fs
