// Key forms of an inode, the new identity of a kind change, and the orphan test.
#include "core/dir/core_dir_services.hpp"

#include <gtest/gtest.h>

#include "core/inode_table/inode_table.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs {
namespace {

struct DirServicesFixture : testing::CoreOpFixture {};

TEST_F(DirServicesFixture, KeyFormsFollowTheAskedKind) {
  const auto file = child(1, "f", kind::file);
  const auto dir = child(1, "d", kind::directory);
  auto f = d.inode_table->find_inode(file);
  auto dd = d.inode_table->find_inode(dir);
  EXPECT_EQ(*inode_key_as(*f, true), "p/f/");
  EXPECT_EQ(*inode_key_as(*f, false), "p/f");
  EXPECT_EQ(*inode_key_as(*dd, false), "p/d");
  EXPECT_EQ(*inode_key_as(*dd, true), "p/d/");
  // A directory whose key lacks the "/" keeps it in directory form; every trailing "/" goes in
  // file form.
  dd->set_location(InodeLocation{make_text("p/d"), make_text("d"), 1});
  EXPECT_EQ(*inode_key_as(*dd, true), "p/d");
  dd->set_location(InodeLocation{make_text("p/d//"), make_text("d"), 1});
  EXPECT_EQ(*inode_key_as(*dd, false), "p/d");
}

TEST_F(DirServicesFixture, KindChangeMakesANewInodeUnlessTheTableIsFull) {
  const auto file = child(1, "link", kind::file);
  auto inode = d.inode_table->find_inode(file);
  auto changed = rekey_for_kind_change(*d.inode_table, *inode, true);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->ino, file);
  EXPECT_TRUE(changed->inode->is_dir());
  EXPECT_EQ(*changed->inode->current_key(), "p/link/");
  EXPECT_EQ(changed->inode->parent_ino(), 1u);
  EXPECT_EQ(d.inode_table->find_inode(changed->ino), changed->inode);
  EXPECT_EQ(*inode->current_key(), "p/link");  // the old inode is untouched

  FuseConfig c;
  c.max_inode_num = 2;
  FuseDispatcher full = make(c);
  ChildObservation obs;
  obs.query_epoch = current_publish_epoch();
  obs.settle = true;
  obs.take_kernel_ref = true;
  auto only = materialize_child_entry(*full.inode_table, 1, "x", obs, [](std::uint64_t) { return false; });
  ASSERT_TRUE(only);
  auto refused = rekey_for_kind_change(*full.inode_table, *full.inode_table->find_inode(only->ino), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InodeError::NoSpace);
}

TEST_F(DirServicesFixture, OrphansAreInodesOutOfTheNamespace) {
  EXPECT_FALSE(inode_is_orphaned(nullptr));
  auto unlinked = d.inode_table->find_inode(child(1, "f", kind::file));
  auto detached = d.inode_table->find_inode(child(1, "g", kind::file));
  EXPECT_FALSE(inode_is_orphaned(unlinked.get()));
  unlinked->fill_unlink_record(1);
  EXPECT_TRUE(inode_is_orphaned(unlinked.get()));
  detached->detach_mark.store(1);
  EXPECT_TRUE(inode_is_orphaned(detached.get()));
}

}  // namespace
}  // namespace qoz::fs
