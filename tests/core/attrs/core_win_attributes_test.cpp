// The Windows attribute and security changes, GetDirInfoByName, the object metadata update and the
// persistence of dirty user metadata, through the core's entry points over the bridge fake.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/time.hpp"
#include "core/lookup/core_getattr.hpp"
#include "core/attrs/core_meta_update.hpp"
#include "core/attrs/core_win_attributes.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "tests/core/support/lookup_fixture.hpp"

namespace qoz::fs::testing {
namespace {

struct WinAttributesFixture : LookupFixture {
  // The update paths by the inode's place, over the direct road: without a random opener no
  // metadata write goes through a stream of its own (the bridge fake's streams keep what they
  // are given).
  void SetUp() override {
    LookupFixture::SetUp();
    auto openers = std::make_shared<StreamOpeners>(*d.stream_openers);
    openers->random = nullptr;
    d.stream_openers = std::move(openers);
  }
  LookupEntry known(const std::string& name) {
    auto entry = look(kRootIno, name);
    EXPECT_TRUE(entry) << entry.error().display();
    entry->kernel_ref.keep();
    return std::move(*entry);
  }
  std::map<std::string, std::string> stored(const std::string& key) {
    std::lock_guard lock(bridge->mutex);
    return bridge->objects.at(key).metadata;
  }
  std::expected<UserMetaMap, FsError> update(const LookupEntry& e, MetaChangeValue change,
                                             std::optional<std::string> key = std::nullopt) {
    ObjectMetaChange c{e.ino, e.inode, key.value_or(*e.inode->current_key()), std::move(change), MetaInstance::security};
    return bridge->runtime_.block_on(update_object_meta(d, std::move(c))).value();
  }
};

MetaChangeValue mode_change(std::uint32_t mode) {
  PosixMeta change;
  change.mode = mode;
  return change;
}

std::int32_t status_of(const WinRefusal& r) {
  return std::holds_alternative<std::int32_t>(r) ? std::get<std::int32_t>(r) : -std::get<FsError>(r).number();
}

TEST_F(WinAttributesFixture, DirInfoByNameGivesTheReferenceBack) {
  bridge->put_with("p/f", "abc", {});
  auto info = dir_info_lookup(d, kRootIno, "f");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->file_size, 3u);
  const auto ino = *d.inode_table->find_child_ino(kRootIno, "f");
  EXPECT_EQ(info->index_number, ino);
  EXPECT_EQ(refs(ino), 0u);
  auto missing = dir_info_lookup(d, kRootIno, "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(status_of(missing.error()), -err::enoent);
}

TEST_F(WinAttributesFixture, GetattrInfoForAsynchronousRequests) {
  bridge->put_with("p/f", "abc", {});
  auto f = known("f");
  auto info = bridge->runtime_.block_on(async_getattr_info(d, f.ino)).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->file_size, 3u);
  auto gone = bridge->runtime_.block_on(async_getattr_info(d, 4242)).value();
  ASSERT_FALSE(gone);
  EXPECT_EQ(status_of(gone.error()), -err::enoent);
}

TEST_F(WinAttributesFixture, IdentityTakesTheMountDefaultsForWhatIsNotStored) {
  bridge->put_with("p/dir/", "", {});
  bridge->put_with("p/link", "t", {{"mode", "41471"}});
  bridge->put_with("p/f", "", {{"uid", "4294967295"}});
  auto dir = known("dir");
  auto link = known("link");
  auto f = known("f");
  EXPECT_EQ(inode_posix_identity(d, *dir.inode), (PosixIdentity{7, 7, 0040755}));
  EXPECT_EQ(inode_posix_identity(d, *link.inode), (PosixIdentity{7, 7, 0120777}));
  EXPECT_EQ(inode_posix_identity(d, *f.inode).error(), kStatusInvalidParameter);
}

TEST_F(WinAttributesFixture, BasicInfoWritesWindowsKeysAndClampsPosixTimes) {
  bridge->put_with("p/f", "abc", {});
  auto f = known("f");
  const FileTime y1960 = kUnsetMtime - 10ULL * 365 * 24 * 3600 * 10'000'000ULL;
  WindowsMetaUpdate change;
  change.write_time = y1960;
  change.attributes = 0x21;  // READONLY | ARCHIVE
  auto info = apply_basic_info(d, f.ino, change);
  ASSERT_TRUE(info) << status_of(info.error());
  const auto meta = stored("p/f");
  EXPECT_EQ(meta.at("win-attributes"), "33");
  EXPECT_EQ(meta.at("win-write-time"), std::to_string(y1960));
  EXPECT_EQ(meta.at("mtime"), "0");  // the POSIX time stops at 1970
  EXPECT_EQ(info->last_write_time, y1960);
  EXPECT_TRUE(meta.contains("win-change-time"));

  WindowsMetaUpdate beyond;
  beyond.access_time = ~0ULL;
  EXPECT_EQ(status_of(apply_basic_info(d, f.ino, beyond).error()), kStatusInvalidParameter);
  EXPECT_EQ(status_of(apply_basic_info(d, 4242, change).error()), kStatusObjectNameNotFound);
}

// SetBasicInfo starts from the object's current metadata: what another client wrote since the
// lookup is kept beside the Windows keys, and the cache follows it.
TEST_F(WinAttributesFixture, BasicInfoKeepsMetadataWrittenSinceTheLookup) {
  bridge->put_with("p/f", "abc", {{"keep", "1"}});
  auto f = known("f");
  ASSERT_EQ(cached_user_meta(*f.inode)->at("keep"), "1");
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects.at("p/f").metadata = {{"keep", "2"}, {"other", "x"}};
  }
  WindowsMetaUpdate change;
  change.attributes = 0x20;
  auto info = apply_basic_info(d, f.ino, change);
  ASSERT_TRUE(info) << status_of(info.error());
  const auto meta = stored("p/f");
  EXPECT_EQ(meta.at("keep"), "2");
  EXPECT_EQ(meta.at("other"), "x");
  EXPECT_EQ(meta.at("win-attributes"), "32");
  EXPECT_EQ(cached_user_meta(*f.inode)->at("keep"), "2");

  // An object gone meanwhile: the change is refused and nothing is written.
  bridge->objects.erase("p/f");
  const int sets = bridge->set_meta_calls.load();
  auto gone = apply_basic_info(d, f.ino, change);
  ASSERT_FALSE(gone);
  EXPECT_EQ(status_of(gone.error()), -err::enoent);
  EXPECT_EQ(bridge->set_meta_calls.load(), sets);
}

TEST_F(WinAttributesFixture, SecurityChangesReachTheObjectThenTheInode) {
  bridge->put_with("p/f", "abc", {{"mode", "35309"}});  // 0104755: set-user-id kept in the type bits' side
  auto f = known("f");
  const int puts = bridge->set_meta_calls.load();
  ASSERT_TRUE(apply_security_change(d, f.inode, f.ino, "p/f", SecurityChange{1000, 100, 0100600}, false));
  EXPECT_EQ(bridge->set_meta_calls.load(), puts + 1);
  const auto meta = stored("p/f");
  EXPECT_EQ(meta.at("mode"), std::to_string(0100600));
  EXPECT_EQ(meta.at("uid"), "1000");
  EXPECT_EQ(inode_posix_identity(d, *f.inode), (PosixIdentity{1000, 100, 0100600}));

  // A rename between the request's read of the key and the update: ESTALE, nothing written.
  auto stale = apply_security_change(d, f.inode, f.ino, "p/old-name", SecurityChange{1, 1, 0100644}, false);
  ASSERT_FALSE(stale);
  EXPECT_EQ(status_of(stale.error()), -err::estale);
  EXPECT_EQ(bridge->set_meta_calls.load(), puts + 1);
}

// What the merged identity may not carry: an owner or group of 0xFFFFFFFF or a mode beyond 16 bits
// is refused, a refusal of the merge is the answer, and type bits it names differently are
// ignored; none of them writes anything.
TEST_F(WinAttributesFixture, SecurityMergesThatChangeNothing) {
  bridge->put_with("p/f", "abc", {{"mode", "33188"}, {"uid", "1000"}, {"gid", "100"}});  // 0100644
  auto f = known("f");
  const PosixIdentity current{1000, 100, 0100644};
  ASSERT_EQ(inode_posix_identity(d, *f.inode), current);
  struct Case {
    const char* what;
    std::expected<PosixIdentity, std::int32_t> merged;
    std::int32_t status;  // 0: success
  } cases[] = {
      {"no owner", PosixIdentity{0xFFFFFFFFU, 100, 0100600}, kStatusInvalidParameter},
      {"no group", PosixIdentity{1000, 0xFFFFFFFFU, 0100600}, kStatusInvalidParameter},
      {"mode beyond 16 bits", PosixIdentity{1000, 100, 0x10000 | 0600}, kStatusInvalidParameter},
      {"merge refused", std::unexpected(kStatusNotSupported), kStatusNotSupported},
      {"other type bits only", PosixIdentity{1000, 100, 0040644}, 0},
  };
  const int puts = bridge->set_meta_calls.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = set_inode_security(d, f.ino, [&](const PosixIdentity& seen) {
      EXPECT_EQ(seen, current);
      return c.merged;
    });
    EXPECT_EQ(answer ? 0 : status_of(answer.error()), c.status);
    EXPECT_EQ(inode_posix_identity(d, *f.inode), current);
  }
  EXPECT_EQ(bridge->set_meta_calls.load(), puts);
  const auto unknown = set_inode_security(d, 4242, [](const PosixIdentity& seen) { return seen; });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(status_of(unknown.error()), kStatusObjectNameNotFound);
}

// The root of a mount without a prefix has no object and never loads metadata: a new owner, group
// and mode land on the inode alone, and a root that holds a cached map keeps the identity in it.
TEST_F(WinAttributesFixture, SecurityChangeOfABareRootStaysOnTheInode) {
  FuseConfig bare = *d.options;
  bare.prefix.reset();
  FuseDispatcher whole = new_fuse_dispatcher(bare, bridge, 2);
  const InodeRef root = whole.inode_table->get_inode(kRootIno);
  ASSERT_FALSE(has_cached_user_meta(*root));
  const int puts = bridge->set_meta_calls.load();
  ASSERT_TRUE(apply_security_change(whole, root, kRootIno, "", SecurityChange{1000, 100, 040700}, true));
  EXPECT_EQ(inode_posix_identity(whole, *root), (PosixIdentity{1000, 100, 040700}));
  EXPECT_FALSE(has_cached_user_meta(*root));

  set_cached_user_meta(root, {{"note", "1"}}, false);
  ASSERT_TRUE(apply_security_change(whole, root, kRootIno, "", SecurityChange{0, 0, 040755}, true));
  EXPECT_EQ(inode_posix_identity(whole, *root), (PosixIdentity{0, 0, 040755}));
  const auto map = cached_user_meta(*root);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("note"), "1");
  EXPECT_EQ(map->at("mode"), std::to_string(040755));
  EXPECT_EQ(bridge->set_meta_calls.load(), puts);
}

// Before a security change the file's pending Windows changes reach its object; the root keeps its
// changes local when no object stands for it (a bucket or space mounted without a prefix).
TEST_F(WinAttributesFixture, PendingWindowsChangesGoFirstWhereAnObjectTakesThem) {
  bridge->put_with("p/f", "abc", {});
  auto f = known("f");
  set_cached_user_meta(f.inode, {{"pending", "1"}}, true);
  const int puts = bridge->set_meta_calls.load();
  ASSERT_TRUE(persist_pending_windows_meta(d, f.ino, *f.inode, "set_security"));
  EXPECT_EQ(bridge->set_meta_calls.load(), puts + 1);
  EXPECT_EQ(stored("p/f").at("pending"), "1");
  ASSERT_TRUE(persist_pending_windows_meta(d, f.ino, *f.inode, "set_security"));  // nothing pending any more
  EXPECT_EQ(bridge->set_meta_calls.load(), puts + 1);

  const InodeRef root = d.inode_table->get_inode(kRootIno);
  EXPECT_FALSE(is_local_only_inode(d, kRootIno, *root));  // "p/" carries the root's metadata
  FuseConfig bare = *d.options;
  bare.prefix.reset();
  FuseDispatcher whole = new_fuse_dispatcher(bare, bridge, 2);
  EXPECT_TRUE(is_local_only_inode(whole, kRootIno, *whole.inode_table->get_inode(kRootIno)));
}

TEST_F(WinAttributesFixture, UpdatePathsByThePlaceOfTheInode) {
  // A file never uploaded: the change waits in the cache, marked dirty; an unlinked one is gone.
  // Neither a close still finishing under its key nor a session of another key carries the change
  // to an object, nor does the object another client stored under the key meanwhile.
  auto local = local_file_named("new");
  auto registry = local.inode->write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
  auto finishing = InodeWriteEntity::create(local.inode->current_key(), std::make_shared<FakeRwStream>(), registry,
                                            std::nullopt);
  auto elsewhere = InodeWriteEntity::create(make_text("p/other"), std::make_shared<FakeRwStream>(), registry,
                                            std::nullopt);
  for (const auto& entity : {finishing, elsewhere}) {
    {
      std::lock_guard lock(entity->mutex);
      entity->counters.sessions = 1;
      if (entity == finishing) entity->counters.state = entity_state::finishing;
    }
    register_write_entity(*local.inode, entity);
  }
  bridge->put_with("p/new", "theirs", {{"owner", "them"}});
  auto queued = update(local, mode_change(0100600));
  ASSERT_TRUE(queued) << queued.error().display();
  EXPECT_TRUE(user_meta_flag(*local.inode));
  EXPECT_EQ(bridge->set_meta_calls.load(), 0);
  EXPECT_EQ(stored("p/new"), (std::map<std::string, std::string>{{"owner", "them"}}));
  local.inode->fill_unlink_record(1);
  EXPECT_EQ(update(local, mode_change(0100644)).error().number(), err::enoent);

  // The root of a mount bound to one namespace: its marker refreshed, then the change written; a
  // failed write leaves the root's attributes invalidated.
  LookupEntry root;
  root.ino = kRootIno;
  root.inode = d.inode_table->get_inode(kRootIno);
  bridge->put_with("p/", "", {});
  bridge->set_meta_error = FsError::errno_value(err::eio);
  auto failed = update(root, mode_change(040700), "p/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().number(), err::eio);
  {
    std::shared_lock lock(root.inode->state_lock);
    EXPECT_GE(base::steady_now() - root.inode->state.refreshed, kAttrInvalidationAge);
  }
  bridge->set_meta_error.reset();
  ASSERT_TRUE(update(root, mode_change(040700), "p/"));
  EXPECT_EQ(stored("p/").at("mode"), std::to_string(040700));
  EXPECT_EQ(update(root, mode_change(040700), "q/").error().number(), err::estale);

  // The root of a bucket mounted without a prefix names no object (its key is empty): top level,
  // the change stays in its cache and nothing asks the service.
  {
    FuseConfig bare = *d.options;
    bare.prefix.reset();
    bridge->root_key_text.clear();
    FuseDispatcher whole = new_fuse_dispatcher(bare, bridge, 2);
    LookupEntry bare_root;
    bare_root.ino = kRootIno;
    bare_root.inode = whole.inode_table->get_inode(kRootIno);
    auto service_calls = [&] { return backend_calls() + bridge->meta_stat_calls.load() + bridge->set_meta_calls.load(); };
    const int calls = service_calls();
    ObjectMetaChange c{kRootIno, bare_root.inode, "", mode_change(040750), MetaInstance::security};
    auto kept = bridge->runtime_.block_on(update_object_meta(whole, std::move(c))).value();
    bridge->root_key_text = "p/";
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(kept->at("mode"), std::to_string(040750));
    EXPECT_EQ(cached_user_meta(*bare_root.inode), *kept);
    EXPECT_EQ(service_calls(), calls);
    tear_down_core(whole);
  }

  // A read-only mount refuses first.
  FuseConfig read_only = *d.options;
  read_only.ro = true;
  d.options = std::move(read_only);
  EXPECT_EQ(update(root, mode_change(040700), "p/").error().number(), err::erofs);
}

TEST_F(WinAttributesFixture, DirtyMetadataIsPersistedAtFlushOnlyWhenObserved) {
  auto local = local_file_named("new");
  ASSERT_TRUE(update(local, mode_change(0100600)));
  bridge->put("p/new");
  auto run = [&](bool inode_variant) {
    auto body = inode_variant ? persist_inode_meta_if_dirty(d, "release(seq-close-meta)", local.ino)
                              : persist_user_meta_if_dirty(d, "flush(metadata-only)", local.ino);
    return bridge->runtime_.block_on(std::move(body)).value();
  };
  ASSERT_TRUE(run(false));  // not observed in full yet: nothing written
  EXPECT_EQ(bridge->set_meta_calls.load(), 0);
  ASSERT_TRUE(run(true));   // the inode variant marks it observed and writes
  EXPECT_EQ(bridge->set_meta_calls.load(), 1);
  EXPECT_EQ(stored("p/new").at("mode"), std::to_string(0100600));
  EXPECT_FALSE(user_meta_flag(*local.inode));
  ASSERT_TRUE(run(false));  // clean: nothing more
  EXPECT_EQ(bridge->set_meta_calls.load(), 1);
  EXPECT_EQ(bridge->runtime_.block_on(persist_user_meta_if_dirty(d, "flush", 9999)).value().error().number(),
            err::enoent);
}

// A persist that ends abnormally, with anything thrown, answers EIO and leaves the change dirty
// for the next one.
TEST_F(WinAttributesFixture, APersistThatEndsAbnormallyAnswersEioAndKeepsTheChange) {
  struct NotAStandardException {};
  auto local = local_file_named("new");
  ASSERT_TRUE(update(local, mode_change(0100600)));
  bridge->put("p/new");
  auto run = [&] {
    return bridge->runtime_.block_on(persist_inode_meta_if_dirty(d, "release(seq-close-meta)", local.ino)).value();
  };
  bridge->before_set_meta = [](const std::string&) { throw NotAStandardException{}; };
  base::log::LogCapture capture("error");
  const auto dropped = run();
  bridge->before_set_meta = nullptr;
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().number(), err::eio);
  EXPECT_TRUE(capture.contains("user_meta: persist task dropped"));
  EXPECT_TRUE(user_meta_flag(*local.inode));
  ASSERT_TRUE(run());
  EXPECT_EQ(stored("p/new").at("mode"), std::to_string(0100600));
  EXPECT_FALSE(user_meta_flag(*local.inode));
}

TEST_F(WinAttributesFixture, RevalidateChildAsksOnlyForUnknownNames) {
  bridge->put_with("p/f", "abc", {});
  bridge->put_with("p/dev", "", {{"mode", "8612"}});  // 020644: a character device
  auto f = known("f");
  const int calls = backend_calls();
  auto again = bridge->runtime_.block_on(revalidate_child(d, "f", "p/f", kRootIno)).value();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, f.ino);
  EXPECT_EQ(backend_calls(), calls);
  auto dev = bridge->runtime_.block_on(revalidate_child(d, "dev", "p/dev", kRootIno)).value();
  ASSERT_TRUE(dev) << dev.error().display();
  EXPECT_EQ(d.inode_table->find_inode(*dev)->kind(), kind::char_device);
  auto none = bridge->runtime_.block_on(revalidate_child(d, "none", "p/none", kRootIno)).value();
  EXPECT_EQ(none.error().number(), err::enoent);
  auto long_name = bridge->runtime_.block_on(revalidate_child(d, std::string(1022, 'n'), "p/x", kRootIno)).value();
  EXPECT_EQ(long_name.error().number(), err::enametoolong);
}

}  // namespace
}  // namespace qoz::fs::testing
