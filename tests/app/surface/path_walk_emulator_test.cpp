// Opens and creates by path over qoz-emulator: every component of the path is looked up (in one
// wait on the core, a create's folders in the same wait as the create), the answer is the last
// one's, and a walk that fails part way gives back the kernel references it took on the folders it
// passed.
#include <fcntl.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "app/surface/path_resolution.hpp"
#include "base/virtual_clock.hpp"
#include "tests/app/surface/support/emulator_mount.hpp"
#include "tests/core/support/emulator_backends.hpp"

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;

class PathWalkOverEmulator : public fs::testing::EmulatorBackendsTest {
 protected:
  PathWalkOverEmulator() : EmulatorBackendsTest("path-walk-emulator") {}

  // The names of a folder, listed as the kernel lists it.
  static std::vector<std::string> list(testing::EmulatorMount& m, std::uint64_t node) {
    auto fh = m.ops().opendir(node);
    EXPECT_TRUE(fh);
    if (!fh) return {};
    std::vector<std::string> names;
    for (std::uint64_t offset = 0;;) {
      std::promise<fsp::fuse3::Result<std::vector<fsp::fuse3::DirItem>>> got;
      m.ops().readdir(*fh, offset, [&](auto items) { got.set_value(std::move(items)); });
      auto items = got.get_future().get();
      EXPECT_TRUE(items);
      if (!items || items->empty()) break;
      for (const auto& item : *items) names.push_back(item.name);
      offset = items->back().next;
    }
    (void)m.ops().releasedir(*fh);
    return names;
  }
};

TEST_F(PathWalkOverEmulator, EveryComponentIsLookedUpAndFailuresLeaveNoReference) {
  emu_->put_object("bkt", "a/b/f", "data");
  emu_->put_object("bkt", "a/g", "more");
  auto m = testing::mount_on_emulator(qoz_config("bkt"));
  ASSERT_TRUE(m);
  const auto& table = *m->file_system->dispatcher.inode_table;
  auto refs = [&](std::uint64_t ino) { return table.find_inode(ino)->kernel_refcount.load(); };

  struct Case {
    const char16_t* path;
    NTSTATUS status;
  } cases[] = {
      {u"\\a\\b\\f", fsp::STATUS_SUCCESS},
      {u"\\a\\g", fsp::STATUS_SUCCESS},
      {u"\\a\\b", fsp::STATUS_SUCCESS},
      {u"\\a\\missing\\f", fsp::STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\a\\b\\missing", fsp::STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\a\\g\\f", fsp::STATUS_NOT_A_DIRECTORY},  // a file in the middle of the path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)).c_str());
    auto opened = m->open(c.path);
    EXPECT_EQ(opened.status, c.status);
    if (opened.file != nullptr) {
      EXPECT_EQ(m->close(opened.file), fsp::STATUS_SUCCESS);
    }
    // Nothing the walk passed keeps a reference once its answer is dropped.
    const auto a = table.find_child_ino(fs::kRootIno, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(refs(*a), 0u);
    if (const auto b = table.find_child_ino(*a, "b")) {
      EXPECT_EQ(refs(*b), 0u);
    }
  }
}

TEST_F(PathWalkOverEmulator, CreatesInAFolderBelowTheRoot) {
  emu_->put_object("bkt", "a/b/f", "data");
  auto m = testing::mount_on_emulator(qoz_config("bkt"));
  ASSERT_TRUE(m);
  auto a = m->ops().lookup(testing::kRootNode, "a");
  ASSERT_TRUE(a);
  auto b = m->ops().lookup(a->node, "b");
  ASSERT_TRUE(b);
  auto made = m->ops().create(b->node, "new", 0644, O_WRONLY | O_CREAT | O_EXCL, testing::kMe);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(m->ops().release(made->second));
  auto again = m->ops().create(b->node, "new", 0644, O_WRONLY | O_CREAT | O_EXCL, testing::kMe);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);
  EXPECT_TRUE(emu_->object_data("bkt", "a/b/new"));

  // The folders the create passed keep no reference once it answered.
  const auto& table = *m->file_system->dispatcher.inode_table;
  const auto ai = table.find_child_ino(fs::kRootIno, "a");
  ASSERT_TRUE(ai);
  EXPECT_EQ(table.find_inode(*ai)->kernel_refcount.load(), 0u);
}

// Opening a path, the root itself or a name below it, looks at the root's attributes first: on a
// mount of a prefix and on a mount of the whole bucket, the service is asked for the root's folder
// again once the attributes are older than their time to live, and not before.
TEST_F(PathWalkOverEmulator, AnOpenRefreshesTheRootOncePerAttributeTimeToLive) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  emu_->put_object("bkt", "p/f", "data");
  emu_->put_object("bkt", "f", "data");
  for (const char* prefix : {"p/", ""}) {
    for (const char16_t* path : {u"\\f", u"\\"}) {
      SCOPED_TRACE(std::string(prefix) + (path[1] == 0 ? " root" : " f"));
      auto config = qoz_config("bkt");
      if (*prefix != 0) config.prefix = "p";
      auto m = testing::mount_on_emulator(config);
      ASSERT_TRUE(m);
      // The root's folder: its status on a prefix; on the whole bucket a one-key listing of
      // the empty key (no such object can exist, so the table's answer stands).
      auto root_asks = [&] {
        int n = 0;
        for (const auto& r : emu_->requests()) {
          n += *prefix != 0 ? r.operation == "GetFileStatus" && r.key == prefix
                            : r.operation == "ListObjectsType2" && r.target.ends_with("&max-keys=1");
        }
        return n;
      };
      auto open_and_close = [&] {
        auto opened = m->open(path);
        ASSERT_EQ(opened.status, fsp::STATUS_SUCCESS);
        EXPECT_EQ(m->close(opened.file), fsp::STATUS_SUCCESS);
      };
      open_and_close();
      emu_->clear_requests();
      vclock.advance(config.attr_ttl.to_chrono() / 2);
      open_and_close();
      EXPECT_EQ(root_asks(), 0) << "fresh within the time to live";
      vclock.advance(config.attr_ttl.to_chrono());
      open_and_close();
      EXPECT_GE(root_asks(), 1) << "asked again once stale";
    }
  }
}

// Another client empties a folder this mount has listed. Once that listing is older than the
// listing cache allows, the delete of the folder (opened for delete only, asked whether it may go,
// removed at Cleanup) lists it again and finds it empty.
TEST_F(PathWalkOverEmulator, AFolderEmptiedElsewhereGoesOnceItsListingIsStale) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  emu_->put_object("bkt", "d/", "");
  emu_->put_object("bkt", "d/a", "data");
  auto m = testing::mount_on_emulator(qoz_config("bkt"));
  auto other = testing::mount_on_emulator(qoz_config("bkt"));
  ASSERT_TRUE(m && other);
  auto d = m->ops().lookup(testing::kRootNode, "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(list(*m, d->node), (std::vector<std::string>{".", "..", "a"}));

  auto their_d = other->ops().lookup(testing::kRootNode, "d");
  ASSERT_TRUE(their_d);
  ASSERT_TRUE(other->ops().unlink(their_d->node, "a"));
  ASSERT_FALSE(emu_->object_data("bkt", "d/a"));

  vclock.advance(fs::default_fuse_config().readdir_cache_ttl.to_chrono() + std::chrono::seconds(1));
  auto removed = m->ops().rmdir(testing::kRootNode, "d");
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_FALSE(emu_->object_data("bkt", "d/"));
}

// On an instance mount the first lookup of a space hands back the root's exclusive guard with its
// answer. A whole path keeps it until its answer goes; a parent resolved for an operation on one
// of its names carries none, so a create or delete in the space leaves the root free meanwhile.
TEST_F(PathWalkOverEmulator, AParentResolvedForOneOfItsNamesHoldsNoLockGuards) {
  fs::FuseConfig instance = jov_config();
  instance.bucket = "i1";
  auto m = testing::mount_on_emulator(instance);
  ASSERT_TRUE(m);
  auto root_lock = m->file_system->dispatcher.locks->namespace_lock_entry(fs::kRootIno);
  auto parent = resolve_parent_and_name(*m->core, u"\\s1\\x");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->second, "x");
  EXPECT_TRUE(root_lock->try_read()) << "the parent's answer still holds the root's exclusive guard";
}

}  // namespace
}  // namespace qoz::app::surface
