#include "core/open/core_mkdir.hpp"

#include <gtest/gtest.h>

#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs {
namespace {

struct MkdirFixture : testing::CoreOpFixture {
  std::expected<MkdirReply, FsError> make_dir(std::uint64_t parent, std::string name, CallerIdentity caller = {},
                                              std::uint32_t mode = 0755, UserMetaMap extra = {}) {
    return mkdir(d, EntryOpHooks{}, MkdirRequest{std::move(name), parent, caller, mode, std::nullopt, std::move(extra)});
  }
  static std::int32_t number(const std::expected<MkdirReply, FsError>& r) { return r ? 0 : r.error().number(); }
};

TEST_F(MkdirFixture, PutsTheMarkerAndRegistersAnEmptyKnownDirectory) {
  const auto parent = child(1, "d", kind::directory);
  d.inode_table->set_mode_owner(parent, 0777, 0, 0);
  d.directory_names->reset_empty(parent);
  auto reply = make_dir(parent, "x", CallerIdentity{1000, 100}, 0750, {{"win-attributes", "16"}});
  ASSERT_TRUE(reply) << reply.error().display();

  ASSERT_TRUE(bridge->has("p/d/x/"));
  const auto meta = bridge->objects.at("p/d/x/").metadata;
  EXPECT_EQ(meta.at("mode"), "488");
  EXPECT_EQ(meta.at("uid"), "1000");
  EXPECT_EQ(meta.at("gid"), "100");
  EXPECT_EQ(meta.at("win-attributes"), "16");
  EXPECT_EQ(meta.at("atime"), meta.at("ctime"));
  EXPECT_FALSE(meta.contains("rdev"));

  EXPECT_EQ(d.inode_table->find_child_ino(parent, "x"), reply->ino);
  auto inode = d.inode_table->find_inode(reply->ino);
  ASSERT_TRUE(inode && inode->is_dir());
  EXPECT_EQ(inode->kernel_refcount.load(), 1u);
  EXPECT_EQ(inode->state.mode, 0750u);
  EXPECT_EQ(inode->state.uid, 1000u);
  // The new directory is known empty; the parent's cached names gained the name.
  EXPECT_EQ(d.directory_names->lookup(reply->ino, "anything").kind, NamesVerdictKind::Absent);
  EXPECT_EQ(d.directory_names->lookup(parent, "x").kind, NamesVerdictKind::Present);
}

TEST_F(MkdirFixture, ExistingNamesAreEexistAndLeaveTheServiceAlone) {
  const auto parent = child(1, "d", kind::directory);
  child(parent, "local", kind::file);
  const int puts = bridge->put_calls;
  EXPECT_EQ(number(make_dir(parent, "local")), err::eexist);
  EXPECT_EQ(bridge->put_calls, puts);  // decided locally

  // Only on the service (another client's folder): the conditional put finds it taken.
  const std::string theirs = bridge->put("p/d/remote/");
  d.directory_names->reset_empty(parent);
  EXPECT_EQ(number(make_dir(parent, "remote")), err::eexist);
  EXPECT_EQ(bridge->objects.at("p/d/remote/").etag, theirs);
  EXPECT_EQ(d.directory_names->lookup(parent, "remote").kind, NamesVerdictKind::Present);
  EXPECT_FALSE(d.inode_table->find_child_ino(parent, "remote"));
}

TEST_F(MkdirFixture, FailedMkdirLeavesNoMarker) {
  const auto parent = child(1, "d", kind::directory);
  struct Case {
    bridge::PutFailure failure;
    bool stores;
    std::int32_t expected;
  } cases[] = {
      {{bridge::PutFailure::Kind::other, FsError::errno_value(err::eio)}, false, err::eio},
      {{bridge::PutFailure::Kind::other, FsError::errno_value(err::eio)}, true, err::eio},  // reply lost
      {{bridge::PutFailure::Kind::not_found, FsError::errno_value(err::enoent)}, false, err::enoent},
  };
  for (const auto& c : cases) {
    bridge->put_failures = 1;
    bridge->put_error = c.failure;
    bridge->put_stores_before_failing = c.stores;
    EXPECT_EQ(number(make_dir(parent, "x")), c.expected);
    EXPECT_FALSE(bridge->has("p/d/x/")) << c.stores;
    EXPECT_FALSE(d.inode_table->find_child_ino(parent, "x"));
  }

  // The inode table is full: the marker that was put is taken back.
  FuseConfig full;
  full.max_inode_num = 1;  // the root only
  d = make(full);
  EXPECT_EQ(number(make_dir(1, "x")), err::enospc);
  EXPECT_FALSE(bridge->has("p/x/"));
}

TEST_F(MkdirFixture, SetGroupIdParentPassesItsBitAndGroupOn) {
  const auto parent = child(1, "shared", kind::directory);
  d.inode_table->set_mode_owner(parent, 02777, 0, 50);
  auto reply = make_dir(parent, "x", CallerIdentity{1000, 100}, 0755);
  ASSERT_TRUE(reply);
  auto inode = d.inode_table->find_inode(reply->ino);
  EXPECT_EQ(inode->state.mode, 02755u);  // inherited, never cleared
  EXPECT_EQ(inode->state.gid, 50u);
  EXPECT_EQ(parse_posix_meta(bridge->objects.at("p/shared/x/").metadata).gid, 50u);
}

TEST_F(MkdirFixture, RequestChecksComeBeforeAnyRequest) {
  EXPECT_EQ(number(make_dir(1, std::string(1025, 'n'))), err::enametoolong);
  EXPECT_EQ(number(make_dir(1, ".fuse_hidden")), err::eacces);
  const auto parent = child(1, "locked", kind::directory);
  d.inode_table->set_mode_owner(parent, 0555, 0, 0);
  EXPECT_EQ(number(make_dir(parent, "x", CallerIdentity{1000, 100})), err::eacces);
  FuseConfig ro;
  ro.ro = true;
  d = make(ro);
  EXPECT_EQ(number(make_dir(1, "x")), err::erofs);
  EXPECT_EQ(bridge->put_calls, 0);
}

}  // namespace
}  // namespace qoz::fs
