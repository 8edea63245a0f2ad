// The directory operations of the core over the real bridge and qoz-emulator: listings across
// pages that follow the service's changes while open handles keep their snapshots, hidden and
// pending-delete filtering, ReadDirectory entries, and rmdir of empty, non-empty and
// pending-delete-only folders.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/bridge/nc_bridge_impl.hpp"
#include "core/dir/core_dir.hpp"
#include "core/dir/core_dir_populate.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/dir/core_opendir.hpp"
#include "core/dir/core_readdir.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"

namespace qoz::fs {
namespace {

class DirOpsEmulatorTest : public nc::testing::EmulatorServicesTest {
 protected:
  void SetUp() override {
    EmulatorServicesTest::SetUp();
    bridge::NcBridgeParts parts;
    parts.names = {bridge::FixedNamespace{"bkt", "m/"}, ".fuse_hidden"};
    parts.runtime = std::shared_ptr<base::Runtime>(std::shared_ptr<void>(), &runtime_);  // owned by the fixture
    parts.client = std::make_shared<nc::QozClient>(core());
    parts.remove_local_folders = false;
    bridge_ = std::make_shared<bridge::NcBridge>(std::move(parts));
    FuseConfig config;
    config.bucket = "bkt";
    config.prefix = "m";
    d_ = std::make_unique<FuseDispatcher>(new_fuse_dispatcher(config, bridge_, 2));
  }
  void put(const std::string& key) { ASSERT_TRUE(emu_->put_object("bkt", key, "data")); }
  std::shared_ptr<const ListingSnapshot> listing(std::uint64_t ino) {
    auto s = runtime_.block_on(populate_dir_children(*d_, ino)).value();
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : nullptr;
  }
  std::uint64_t child_of(std::uint64_t parent, const std::string& name) {
    auto ino = d_->inode_table->find_child_ino(parent, name);
    EXPECT_TRUE(ino) << name;
    return ino.value_or(0);
  }
  std::shared_ptr<const ListingSnapshot> handle_listing(std::uint64_t fh) {
    return d_->handle_table->lookup_handle(fh)->resource.directory->listing;
  }
  static bool has(const ListingSnapshot& s, const std::string& name) {
    for (const auto& e : s.entries) {
      if (e.name == name) return true;
    }
    return false;
  }

  std::shared_ptr<bridge::NcBridge> bridge_;
  std::unique_ptr<FuseDispatcher> d_;
};

TEST_F(DirOpsEmulatorTest, ListingsAcrossPagesFollowTheServiceWhileHandlesKeepTheirSnapshots) {
  put("m/big/");
  for (int i = 0; i < 1200; ++i) put(fmt::format("m/big/f{:04}", i));
  put("m/top");
  put("m/.fuse_hidden/00000000000000aa");
  auto root = listing(kRootIno);
  ASSERT_TRUE(root);
  EXPECT_TRUE(has(*root, "big"));
  EXPECT_TRUE(has(*root, "top"));
  EXPECT_FALSE(has(*root, ".fuse_hidden"));

  const std::uint64_t big = child_of(kRootIno, "big");
  auto first = opendir_entry(*d_, {}, big);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(handle_listing(*first)->entries.size(), 1200u);

  // Meanwhile on the service: one object deleted, one created, one whose delete is under way here.
  ASSERT_TRUE(runtime_.block_on(bridge_->delete_object("m/big/f0000", std::nullopt)).value());
  put("m/big/g0000");
  d_->pending_deletes->insert("m/big/f0001", 0);
  ASSERT_TRUE(unlink_child_entry(*d_->inode_table, child_of(big, "f0001")));  // as unlink does
  d_->inode_table->invalidate_dir_listing(big);
  auto second = opendir_entry(*d_, {}, big);
  ASSERT_TRUE(second) << second.error().display();
  const auto& now = *handle_listing(*second);
  EXPECT_EQ(now.entries.size(), 1199u);
  EXPECT_FALSE(has(now, "f0000"));
  EXPECT_FALSE(has(now, "f0001"));
  EXPECT_TRUE(has(now, "g0000"));
  EXPECT_FALSE(d_->inode_table->find_child_ino(big, "f0000"));
  // The first handle's snapshot is as it was.
  EXPECT_EQ(handle_listing(*first)->entries.size(), 1200u);
  EXPECT_TRUE(has(*handle_listing(*first), "f0000"));

  // One entry answered for ReadDirectory, from its live inode.
  auto answer = runtime_.block_on(readdir_snapshot(*d_, DirOpHooks{}, big, now.entries.back())).value();
  ASSERT_TRUE(std::holds_alternative<WindowsFileInfo>(answer));
  EXPECT_EQ(std::get<WindowsFileInfo>(answer).file_size, 4u);

  // Entries whose inodes are gone after the directory changed: the core's lookup resolves them
  // on the service, and one deleted there meanwhile is left out.
  const auto lookup_hooks = dir_op_hooks(*d_);
  const ListingSnapshotEntry& kept = now.entries[10];
  const ListingSnapshotEntry& deleted = now.entries[11];
  for (const auto* e : {&kept, &deleted}) {
    std::vector<std::uint64_t> evicted;
    d_->inode_table->maybe_evict_inode(e->ino, evicted);
    ASSERT_FALSE(d_->inode_table->find_inode(e->ino)) << e->name;
  }
  d_->inode_table->invalidate_dir_listing(big);
  ASSERT_TRUE(runtime_.block_on(bridge_->delete_object("m/big/" + deleted.name, std::nullopt)).value());
  auto resolved = runtime_.block_on(readdir_snapshot(*d_, lookup_hooks, big, kept)).value();
  ASSERT_TRUE(std::holds_alternative<WindowsFileInfo>(resolved));
  const auto relooked = d_->inode_table->find_child_ino(big, kept.name);
  ASSERT_TRUE(relooked);
  EXPECT_EQ(d_->inode_table->find_inode(*relooked)->kernel_refcount.load(), 0u);
  EXPECT_TRUE(std::holds_alternative<ReaddirSkip>(
      runtime_.block_on(readdir_snapshot(*d_, lookup_hooks, big, deleted)).value()));

  releasedir(*d_, big, *first);
  releasedir(*d_, big, *second);
  EXPECT_EQ(d_->inode_table->find_inode(big)->open_count.load(), 0u);
  EXPECT_EQ(d_->handle_table->open_count(), 0u);
}

// `ls -l` of a folder of objects written by other clients (no metadata, no content type): the
// listing settles each one with one HEAD, after which every ReadDirectory entry and every lookup
// of a listed name is answered without a request.
TEST_F(DirOpsEmulatorTest, ListedObjectsWithoutMetadataNeedNoFurtherRequests) {
  for (int i = 0; i < 20; ++i) put(fmt::format("m/plain/o{:02}", i));
  auto root = listing(kRootIno);
  ASSERT_TRUE(root);
  const std::uint64_t plain = child_of(kRootIno, "plain");
  emu_->clear_requests();
  auto fh = opendir_entry(*d_, {}, plain);
  ASSERT_TRUE(fh) << fh.error().display();
  const auto snapshot = handle_listing(*fh);
  ASSERT_EQ(snapshot->entries.size(), 20u);
  EXPECT_EQ(count_requests("HeadObject"), 20u) << "one HEAD settles each object";

  emu_->clear_requests();
  const auto hooks = dir_op_hooks(*d_);
  for (const auto& entry : snapshot->entries) {
    auto answer = runtime_.block_on(readdir_snapshot(*d_, hooks, plain, entry)).value();
    ASSERT_TRUE(std::holds_alternative<WindowsFileInfo>(answer)) << entry.name;
    EXPECT_EQ(std::get<WindowsFileInfo>(answer).file_size, 4u);
    auto found = runtime_.block_on(lookup(*d_, LookupRequest{plain, entry.name, {}})).value();
    ASSERT_TRUE(found) << entry.name << ": " << found.error().display();
    EXPECT_EQ(found->attr.size, 4u);
  }
  EXPECT_TRUE(emu_->requests().empty()) << emu_->requests().size() << " requests after the listing";
  releasedir(*d_, plain, *fh);
}

// An entry that cannot be resolved ends the listing request with its error rather than leave it
// out or list it as the listing gave it: an object whose HEAD fails (asked once) and a name too
// long to look up; the other entries are listed as usual.
TEST_F(DirOpsEmulatorTest, AnEntryThatCannotBeResolvedIsAnError) {
  const std::string long_name(1024 - std::string("m/bad/").size(), 'n');  // the longest key there is
  for (const std::string name : {"a", "b", "c", "sub/x"}) put("m/bad/" + name);
  put("m/bad/" + long_name);
  ASSERT_TRUE(listing(kRootIno));
  const std::uint64_t bad = child_of(kRootIno, "bad");
  auto fh = opendir_entry(*d_, {}, bad);
  ASSERT_TRUE(fh) << fh.error().display();
  const auto snapshot = handle_listing(*fh);
  ASSERT_EQ(snapshot->entries.size(), 5u);
  const auto hooks = dir_op_hooks(*d_);
  auto read_all = [&] {
    std::map<std::string, ReaddirAnswer> answers;
    for (const auto& e : snapshot->entries) answers[e.name] = runtime_.block_on(readdir_snapshot(*d_, hooks, bad, e)).value();
    return answers;
  };

  auto answers = read_all();
  for (const auto& [name, answer] : answers) {
    ASSERT_TRUE(std::holds_alternative<WindowsFileInfo>(answer)) << name.substr(0, 8);  // live inodes
  }

  // Inodes gone and the folder changed since the listing: each entry is looked up by name.
  for (const auto& e : snapshot->entries) {
    std::vector<std::uint64_t> evicted;
    d_->inode_table->maybe_evict_inode(e.ino, evicted);
  }
  d_->inode_table->invalidate_dir_listing(bad);
  auto b_fault = fault("HeadObject", 500);
  b_fault.key_regex = "^m/bad/b$";
  b_fault.count = -1;
  emu_->faults().add(b_fault);
  emu_->clear_requests();
  answers = read_all();
  EXPECT_TRUE(std::holds_alternative<WindowsFileInfo>(answers.at("a")));
  EXPECT_TRUE(std::holds_alternative<WindowsFileInfo>(answers.at("c")));
  EXPECT_TRUE(std::holds_alternative<WindowsFileInfo>(answers.at("sub")));
  for (const std::string& name : {std::string("b"), long_name}) {
    ASSERT_TRUE(std::holds_alternative<FsError>(answers.at(name))) << name.substr(0, 8);
  }
  EXPECT_EQ(std::get<FsError>(answers.at("b")), FsError::errno_value(err::eio));
  std::size_t b_heads = 0;
  for (const auto& r : emu_->requests()) b_heads += r.operation == "HeadObject" && r.key == "m/bad/b";
  EXPECT_EQ(b_heads, 1u);
  emu_->faults().clear();
  releasedir(*d_, bad, *fh);
}

TEST_F(DirOpsEmulatorTest, RmdirOfEmptyNonEmptyAndPendingDeleteOnlyFolders) {
  for (const char* key : {"m/empty/", "m/full/", "m/full/x", "m/going/", "m/going/y"}) put(key);
  ASSERT_TRUE(listing(kRootIno));
  d_->pending_deletes->insert("m/going/y", 0);
  const auto remove = [&](std::string name) {
    return rmdir_entry(*d_, EntryOpHooks{}, {}, kRootIno, std::move(name), std::nullopt);
  };

  EXPECT_TRUE(remove("empty"));
  EXPECT_FALSE(emu_->object_data("bkt", "m/empty/"));
  EXPECT_FALSE(d_->inode_table->find_child_ino(kRootIno, "empty"));

  auto refused = remove("full");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::errno_value(err::enotempty));
  EXPECT_TRUE(emu_->object_data("bkt", "m/full/"));
  EXPECT_TRUE(d_->inode_table->find_child_ino(kRootIno, "full"));

  // Only an object whose delete is under way: empty for the user.
  EXPECT_TRUE(remove("going"));
  EXPECT_FALSE(emu_->object_data("bkt", "m/going/"));
  EXPECT_EQ(check_dir_empty(*d_, child_of(kRootIno, "full")).error(), FsError::errno_value(err::enotempty));
}

// The two deletes of the bridge side by side: an object's delete (unlink, the rollbacks, the
// deferred deletes) maps a refusal by its status alone; rmdir's marker delete maps it as every
// other service error, the service's error code first. A 404 is a delete done for both.
TEST_F(DirOpsEmulatorTest, ObjectAndMarkerDeletesMapTheServicesRefusals) {
  constexpr int kDone = 0;
  struct Case {
    int status;
    const char* ec;
    int object;  // the object delete's error number, or kDone
    int rmdir;   // rmdir's
  } cases[] = {
      {409, "", err::eexist, err::enotempty},
      {409, "0017-00000002", err::eexist, err::enametoolong},
      {409, "0005-00000013", err::eexist, err::e2big},
      {400, "", err::einval, err::einval},
      {400, "0005-00000013", err::einval, err::e2big},
      {412, "0017-00000002", err::estale, err::enametoolong},
      {431, "", err::e2big, err::e2big},
      {503, "", err::eio, err::eio},
      {404, "0017-00000002", kDone, kDone},
  };
  put("m/f");
  for (std::size_t i = 0; i < std::size(cases); ++i) put(fmt::format("m/d{}/", i));
  ASSERT_TRUE(listing(kRootIno));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.ec));
    auto rule = fault("DeleteObject", c.status);
    rule.error_ec = c.ec;
    emu_->faults().add(rule);
    auto deleted = runtime_.block_on(bridge_->delete_object("m/f", std::nullopt)).value();
    EXPECT_EQ(deleted ? kDone : deleted.error().number(), c.object);
    emu_->faults().add(rule);
    const std::string name = fmt::format("d{}", i);
    auto removed = rmdir_entry(*d_, EntryOpHooks{}, {}, kRootIno, name, std::nullopt);
    EXPECT_EQ(removed ? kDone : removed.error().number(), c.rmdir);
    EXPECT_EQ(d_->inode_table->find_child_ino(kRootIno, name).has_value(), c.rmdir != kDone);
  }
  EXPECT_TRUE(emu_->object_data("bkt", "m/f"));
}

}  // namespace
}  // namespace qoz::fs
