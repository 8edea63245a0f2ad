#include "core/dispatcher/access_checks.hpp"

#include <gtest/gtest.h>

#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;

TEST(AccessChecks, PermissionTriplet) {
  EXPECT_EQ(permission_triplet(0754, 5, 7, 5, 7), 7u);
  EXPECT_EQ(permission_triplet(0754, 5, 7, 6, 7), 5u);
  EXPECT_EQ(permission_triplet(0754, 5, 7, 6, 8), 4u);
  EXPECT_EQ(permission_triplet(0074, 5, 7, 5, 7), 0u);  // the owner wins over the group
}

struct AccessFixture : ::testing::Test {
  base::testing::Loop loop;
  std::shared_ptr<InodeTable> table = std::make_shared<InodeTable>(InodeTableOptions{"", "", 100});
  AccessCheckEnv env{table, DefaultOwnership{1000, 1000, 0644, 0755}, false, {}, {}};

  std::uint64_t dir(std::string name, std::optional<std::uint32_t> mode, std::optional<std::uint32_t> uid) {
    ChildObservation obs;
    obs.query_epoch = current_publish_epoch();
    obs.settle = true;
    obs.take_kernel_ref = true;
    obs.kind = kind::directory;
    auto ino = materialize_child_entry(*table, 1, name, obs, [](std::uint64_t) { return false; })->ino;
    table->set_mode_owner(ino, mode, uid, uid);
    return ino;
  }
  AccessResult parent(CallerIdentity who, std::uint64_t ino) {
    auto h = loop.spawn(resolve_parent_dir(env, who, ino));
    return loop.finish(h).value();
  }
  AccessResult search(CallerIdentity who, std::uint64_t ino) {
    auto h = loop.spawn(resolve_data_op_inode(env, who, ino));
    return loop.finish(h).value();
  }
};

TEST_F(AccessFixture, DirectoryWriteAndSearch) {
  const auto d = dir("d", 0755, 1000);
  EXPECT_TRUE(parent({1000, 1000}, d));
  EXPECT_EQ(parent({1001, 2000}, d).error(), FsError::errno_value(err::eacces));
  EXPECT_TRUE(search({1001, 2000}, d));
  EXPECT_TRUE(parent({0, 0}, d));
}

TEST_F(AccessFixture, MissingModeFallsBackToTheConfiguredModeNotOpenAccess) {
  const auto d = dir("plain", std::nullopt, std::nullopt);  // owned by the configured uid 1000
  EXPECT_EQ(parent({1001, 2000}, d).error(), FsError::errno_value(err::eacces));
  EXPECT_TRUE(search({1001, 2000}, d));
  env.defaults.dir_mode = 0700;
  EXPECT_EQ(search({1001, 2000}, d).error(), FsError::errno_value(err::eacces));
}

TEST_F(AccessFixture, UnknownDirectoryIsResolvedFirstNeverPassed) {
  EXPECT_EQ(parent({1001, 2000}, 4242).error(), FsError::errno_value(err::estale));
  int resolved = 0;
  env.resolve_inode = [&](std::uint64_t) -> awaitable<AccessResult> {
    ++resolved;
    co_return std::unexpected(FsError::errno_value(err::enoent));
  };
  EXPECT_EQ(parent({1001, 2000}, 4242).error(), FsError::errno_value(err::enoent));
  const auto d = dir("later", 0700, 1000);
  env.resolve_inode = [&](std::uint64_t) -> awaitable<AccessResult> {
    ++resolved;
    co_return AccessResult{};
  };
  EXPECT_EQ(search({1001, 2000}, d).error(), FsError::errno_value(err::eacces));  // known: no resolve
  EXPECT_EQ(resolved, 1);
}

TEST_F(AccessFixture, InstanceRootTakesNoEntriesEvenForRoot) {
  env.root_is_read_only = true;
  EXPECT_EQ(parent({0, 0}, 1).error(), FsError::errno_value(err::erofs));
}

TEST_F(AccessFixture, StickyDirectories) {
  const auto sticky = dir("tmp", 01777, 1);
  const auto entry = dir("entry", 0755, 2);  // stands in for the entry; only its owner matters
  EXPECT_EQ(check_sticky_delete(env, {3, 3}, sticky, entry).error(), FsError::errno_value(err::eacces));
  EXPECT_TRUE(check_sticky_delete(env, {0, 0}, sticky, entry));
  EXPECT_TRUE(check_sticky_delete(env, {2, 2}, sticky, entry));
  EXPECT_TRUE(check_sticky_delete(env, {1, 1}, sticky, entry));
  EXPECT_EQ(check_sticky_delete(env, {3, 3}, sticky, 999).error(), FsError::errno_value(err::estale));
}

TEST(Admission, ClosedLimitAndBufferFloor) {
  auto table = FileHandleTable::create(1);
  EXPECT_EQ(check_open_buffer_budget(table, {100, 95}, 10).error(), err::enomem);
  EXPECT_TRUE(check_open_buffer_budget(table, {0, 95}, 10));  // no limit: no floor
  auto held = check_open_buffer_budget(table, {100, 0}, 10);
  ASSERT_TRUE(held);
  EXPECT_EQ(check_open_buffer_budget(table, {100, 0}, 10).error(), err::emfile);
  table->close();
  EXPECT_EQ(check_open_buffer_budget(table, {100, 0}, 10).error(), err::eintr);
}

}  // namespace
}  // namespace qoz::fs
