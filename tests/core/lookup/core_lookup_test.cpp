// lookup and getattr through the core's entry points over the bridge fake: hits, misses and the
// name caches on the virtual clock, permission and length checks, the kernel reference an answer
// carries (also when the lookup is abandoned), the instance root, and getattr of files, folders and
// symbolic links with stored POSIX metadata.
#include <future>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/timeout.hpp"
#include "core/bridge/shared_session_hook.hpp"
#include "core/dir/core_dir_populate.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/lookup/core_getattr.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "tests/core/support/lookup_fixture.hpp"

namespace qoz::fs::testing {
namespace {

using namespace std::chrono_literals;

std::int32_t number_of(const std::expected<LookupEntry, FsError>& r) { return r ? 0 : r.error().number(); }

TEST_F(LookupFixture, FindsFilesFoldersLinksAndImplicitFolders) {
  bridge->put_with("p/f", "abc", {});
  bridge->mtimes["p/f"] = kUnsetMtime + 5'000'000'000ULL;
  bridge->put_with("p/dir/", "", {{"mode", "16877"}});
  bridge->put_with("p/link", "target", {{"mode", "41471"}, {"uid", "1000"}});
  bridge->put_with("p/odd", "", {{"mode", "16877"}});  // a file object with a directory mode
  bridge->put_with("p/impl/x", "1", {});

  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint64_t size;
  };
  for (const Case c : {Case{"f", kind::file, 3}, Case{"dir", kind::directory, 0}, Case{"link", kind::symlink, 6},
                       Case{"odd", kind::file, 0}, Case{"impl", kind::directory, 0}}) {
    SCOPED_TRACE(c.name);
    auto entry = look(kRootIno, c.name);
    ASSERT_TRUE(entry) << entry.error().display();
    EXPECT_EQ(entry->inode->kind(), c.kind);
    EXPECT_EQ(entry->attr.size, c.size);
    EXPECT_EQ(refs(entry->ino), 1u);
    entry->kernel_ref.keep();
  }
  auto file = look(kRootIno, "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->attr.mtime, kUnsetMtime + 5'000'000'000ULL);
  EXPECT_EQ(refs(file->ino), 2u);
  const auto ino = file->ino;
  file = std::unexpected(FsError::errno_value(err::eio));  // dropped without keep(): given back
  EXPECT_EQ(refs(ino), 1u);

  auto link = look(kRootIno, "link");
  ASSERT_TRUE(link);
  std::shared_lock lock(link->inode->state_lock);
  EXPECT_EQ(link->inode->state.mode, 0120777u);
  EXPECT_EQ(link->inode->state.uid, 1000u);
}

// A folder the service knows only as a prefix is known once found: no further request for its
// attributes, below the root as at it.
TEST_F(LookupFixture, APrefixOnlyFolderIsKnownWhenFound) {
  bridge->put_with("p/a/b/x", "1", {});
  auto a = look(kRootIno, "a");
  ASSERT_TRUE(a) << a.error().display();
  a->kernel_ref.keep();
  const int before = bridge->lookup_object_calls.load();
  auto b = look(a->ino, "b");
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->inode->kind(), kind::directory);
  EXPECT_EQ(bridge->lookup_object_calls.load(), before);
  EXPECT_TRUE(has_pending_flag(*b->inode));
  EXPECT_TRUE(has_cached_user_meta(*b->inode));
}

TEST_F(LookupFixture, MissesUseTheNegativeCacheUntilItExpiresOrTheDirectoryChanges) {
  EXPECT_EQ(number_of(look(kRootIno, "nope")), err::enoent);
  EXPECT_EQ(bridge->status_entry_calls.load(), 1);
  EXPECT_EQ(number_of(look(kRootIno, "nope")), err::enoent);
  EXPECT_EQ(bridge->status_entry_calls.load(), 1);  // answered by the negative record
  vclock.advance(10s);
  EXPECT_EQ(number_of(look(kRootIno, "nope")), err::enoent);
  EXPECT_EQ(bridge->status_entry_calls.load(), 2);
  // A change in the directory (its generation moves) makes the record stale.
  d.inode_table->lock_dir_record(kRootIno, true);
  d.inode_table->invalidate_dir_listing(kRootIno);
  bridge->put("p/nope");
  auto found = look(kRootIno, "nope");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(bridge->status_entry_calls.load(), 3);
}

TEST_F(LookupFixture, KnownChildrenAnswerLocallyWithinTheEntryTtl) {
  bridge->put_with("p/dir/", "", {});
  auto first = look(kRootIno, "dir");
  ASSERT_TRUE(first);
  first->kernel_ref.keep();
  const int calls = backend_calls();
  auto again = look(kRootIno, "dir");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ino, first->ino);
  EXPECT_EQ(backend_calls(), calls);
  vclock.advance(30s);  // entry_ttl: a folder is asked for again
  auto later = look(kRootIno, "dir");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->ino, first->ino);
  EXPECT_GT(backend_calls(), calls);

  // A known child marked unlinked is gone without a request.
  first->inode->fill_unlink_record(1);
  const int before = backend_calls();
  EXPECT_EQ(number_of(look(kRootIno, "dir")), err::enoent);
  EXPECT_EQ(backend_calls(), before);
}

TEST_F(LookupFixture, NameLengthAndSearchPermission) {
  EXPECT_EQ(number_of(look(kRootIno, std::string(1025, 'n'))), err::enametoolong);
  // Under "p/" a name takes at most 1024 - (2 + 1) bytes.
  EXPECT_EQ(number_of(look(kRootIno, std::string(1022, 'n'))), err::enametoolong);
  EXPECT_EQ(number_of(look(kRootIno, std::string(1021, 'n'))), err::enoent);
  EXPECT_EQ(bridge->status_entry_calls.load(), 1);

  bridge->put_with("p/priv/", "", {{"mode", "16832"}, {"uid", "5"}, {"gid", "5"}});  // 040700
  bridge->put_with("p/priv/x", "1", {});
  bridge->put_with("p/open/", "", {});  // no stored mode: the mount's 0755
  bridge->put_with("p/open/x", "1", {});
  auto priv = look(kRootIno, "priv");
  auto open = look(kRootIno, "open");
  ASSERT_TRUE(priv && open);
  EXPECT_EQ(number_of(look(priv->ino, "x", {1000, 1000})), err::eacces);
  EXPECT_EQ(number_of(look(priv->ino, "x", {5, 5})), 0);
  EXPECT_EQ(number_of(look(priv->ino, "x", {0, 0})), 0);
  EXPECT_EQ(number_of(look(open->ino, "x", {1000, 1000})), 0);
}

TEST_F(LookupFixture, AContradictedListingIsDroppedAndTheNameAskedAgain) {
  auto fill = d.directory_names->begin_fill(kRootIno);
  ASSERT_TRUE(d.directory_names->finish_fill(fill, {"ghost"}));
  EXPECT_EQ(number_of(look(kRootIno, "other")), err::enoent);  // the complete listing answers
  EXPECT_EQ(bridge->status_entry_calls.load(), 0);
  EXPECT_EQ(number_of(look(kRootIno, "ghost")), err::enoent);
  EXPECT_EQ(bridge->status_entry_calls.load(), 1);
  EXPECT_FALSE(d.directory_names->get(kRootIno));
  bridge->put("p/ghost");
  EXPECT_EQ(number_of(look(kRootIno, "ghost")), 0);  // no negative record kept it hidden
}

// A name the service confirms drops the directory's cached names read before asking (they may
// predate what the answer saw); a name it does not have leaves a cached set that never named it.
TEST_F(LookupFixture, AFoundNameDropsTheNamesReadBeforeAsking) {
  bridge->put("p/f");
  auto fill = d.directory_names->begin_fill(kRootIno);
  ASSERT_TRUE(d.directory_names->finish_fill(fill, {"f"}));
  ASSERT_TRUE(look(kRootIno, "f"));
  EXPECT_FALSE(d.directory_names->get(kRootIno));

  auto again = d.directory_names->begin_fill(kRootIno);
  ASSERT_TRUE(d.directory_names->finish_fill(again, {"f"}));
  EXPECT_EQ(number_of(look(kRootIno, "absent")), err::enoent);  // answered by the complete set
  EXPECT_TRUE(d.directory_names->get(kRootIno));
}

// A shared-session hook whose check fails: loading a folder's user metadata fails after the
// folder was materialised.
struct FailingSessionHook : bridge::SharedSessionHook {
  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> check(
      bridge::NcLocation, std::uint64_t) override {
    co_return std::unexpected(FsError::errno_value(err::eio));
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release(bridge::NcLocation, std::uint64_t,
                                                               std::shared_ptr<bridge::RandomReadWriteStream>) override {
    co_return false;
  }
  boost::asio::awaitable<void> close(bool) override { co_return; }
};

TEST_F(LookupFixture, TheKernelReferenceIsSettledOnFailureAndWhenAbandoned) {
  bridge->put_with("p/dir/", "", {});
  bridge->put_with("p/f", "abc", {});
  // A lookup dropped while it waits (here for the child's metadata mutex) gives its reference back.
  auto first = look(kRootIno, "f");
  ASSERT_TRUE(first);
  const auto ino = first->ino;
  first = std::unexpected(FsError::errno_value(err::eio));
  EXPECT_EQ(refs(ino), 0u);
  auto held = d.locks->inode_meta_mutex(ino)->try_lock();
  ASSERT_TRUE(held);
  auto abandoned = std::async(std::launch::async, [&] {
    auto body = lookup(d, LookupRequest{kRootIno, "f", {}});
    return bridge->runtime_.block_on(base::timeout(std::move(body), 5s));
  });
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  vclock.advance(5s);
  auto outcome = abandoned.get();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);  // timed out
  EXPECT_EQ(refs(ino), 0u);
  held.reset();

  ASSERT_TRUE(bridge->install_shared_session_hook(std::make_shared<FailingSessionHook>()));
  EXPECT_EQ(number_of(look(kRootIno, "dir")), err::eio);
  const auto dir = *d.inode_table->find_child_ino(kRootIno, "dir");
  EXPECT_EQ(refs(dir), 0u);
}

TEST_F(LookupFixture, GetattrOfFilesFoldersAndLinks) {
  bridge->put_with("p/f", "abc", {{"mode", "33188"}, {"uid", "1000"}});
  bridge->put_with("p/dir/", "", {{"mode", "16877"}});
  bridge->put_with("p/link", "t", {{"mode", "41471"}});
  auto f = look(kRootIno, "f");
  auto dir = look(kRootIno, "dir");
  auto link = look(kRootIno, "link");
  ASSERT_TRUE(f && dir && link);

  auto file_attrs = getattr(d, f->ino);
  ASSERT_TRUE(file_attrs) << file_attrs.error().display();
  EXPECT_EQ(file_attrs->kind, kind::file);
  EXPECT_EQ(file_attrs->attr.size, 3u);
  auto link_attrs = getattr(d, link->ino);
  ASSERT_TRUE(link_attrs);
  EXPECT_EQ(link_attrs->kind, kind::symlink);
  {
    std::shared_lock lock(f->inode->state_lock);
    EXPECT_EQ(f->inode->state.mode, 0100644u);
    EXPECT_EQ(f->inode->state.uid, 1000u);
  }

  // A fresh folder is served from the table; a stale one is asked for again.
  const int calls = backend_calls();
  ASSERT_TRUE(getattr(d, dir->ino));
  EXPECT_EQ(backend_calls(), calls);
  vclock.advance(30s);
  bridge->mtimes["p/dir/"] = kUnsetMtime + 77;
  auto refreshed = getattr(d, dir->ino);
  ASSERT_TRUE(refreshed) << refreshed.error().display();
  EXPECT_EQ(backend_calls(), calls + 1);
  EXPECT_EQ(refreshed->kind, kind::directory);

  // A failing service serves the attributes from before the query.
  vclock.advance(30s);
  bridge->lookup_error = FsError::errno_value(err::eio);
  auto stale = getattr(d, dir->ino);
  ASSERT_TRUE(stale) << stale.error().display();
  bridge->lookup_error.reset();

  // A folder gone on the service, never published from here: ENOENT, still not unlinked.
  vclock.advance(30s);
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects.erase("p/dir/");
  }
  auto gone = getattr(d, dir->ino);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().number(), err::enoent);
  EXPECT_FALSE(dir->inode->unlinked());

  // The root: its folder marker's absence still answers a directory.
  auto root = getattr(d, kRootIno);
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(root->kind, kind::directory);
  EXPECT_EQ(getattr(d, 9999).error().number(), err::enoent);
}

TEST_F(LookupFixture, AMissOnAPublishedFileServesWhatThisMountWrote) {
  bridge->put_with("p/f", "abc", {});
  auto f = look(kRootIno, "f");
  ASSERT_TRUE(f);
  publish_attr_record(f->inode, 9, std::string("etag-local"), kUnsetMtime + 10);
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects.erase("p/f");
  }
  vclock.advance(30s);
  auto served = getattr(d, f->ino);  // eventual consistency: the published size still holds
  ASSERT_TRUE(served) << served.error().display();
  EXPECT_EQ(served->attr.size, 9u);
  EXPECT_FALSE(f->inode->unlinked());
}

TEST_F(LookupFixture, ConcurrentGetattrsOfAStaleFolderSendOneQuery) {
  bridge->put_with("p/dir/", "", {});
  auto dir = look(kRootIno, "dir");
  ASSERT_TRUE(dir);
  vclock.advance(30s);
  bridge->lookup_object_delay = true;
  const int before = bridge->lookup_object_calls.load();
  auto first = std::async(std::launch::async, [&] { return getattr(d, dir->ino); });
  ASSERT_TRUE(vclock.wait_for_sleepers(1));  // the first holds the folder's metadata mutex
  auto second = std::async(std::launch::async, [&] { return getattr(d, dir->ino); });
  vclock.advance(1s);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(bridge->lookup_object_calls.load(), before + 1);
}

TEST(InstanceRootLookup, SpacesAreLookedUpAndRememberedAbsent) {
  auto bridge = std::make_shared<FakeBridge>("fi", false);
  bridge->namespaces = {"s1"};
  FuseConfig c;
  c.bucket = "i1";
  c.negative_ttl = ConfigDuration::from_secs(10);
  auto d = new_fuse_dispatcher(c, bridge, 2);
  auto space = lookup_blocking(d, LookupRequest{kRootIno, "s1", {}});
  ASSERT_TRUE(space) << space.error().display();
  EXPECT_TRUE(space->inode->is_dir());
  EXPECT_EQ(space->held_guards.size(), 1u);  // made under the root's exclusive lock
  EXPECT_EQ(space->inode->kernel_refcount.load(), 1u);
  space->kernel_ref.keep();
  const auto ino = space->ino;
  space = std::unexpected(FsError::errno_value(err::eio));  // releases the root's lock
  auto again = lookup_blocking(d, LookupRequest{kRootIno, "s1", {}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ino, ino);
  EXPECT_TRUE(again->held_guards.empty());
  EXPECT_EQ(bridge->namespace_calls.load(), 1);

  EXPECT_EQ(lookup_blocking(d, LookupRequest{kRootIno, "s9", {}}).error().number(), err::enoent);
  EXPECT_EQ(lookup_blocking(d, LookupRequest{kRootIno, "s9", {}}).error().number(), err::enoent);
  EXPECT_EQ(bridge->namespace_calls.load(), 2);  // the second from the negative record
  bridge->lookup_error = FsError::errno_value(err::eacces);
  EXPECT_EQ(lookup_blocking(d, LookupRequest{kRootIno, "s2", {}}).error().number(), err::eacces);

  auto top = getattr(d, ino);  // a space answers without a request and without expiry
  ASSERT_TRUE(top);
  EXPECT_EQ(top->kind, kind::directory);
}

// A space is a folder without an object of its own whether it is first met by name or in the
// root's listing: both start unsettled and unknown, so the first folder probe asks the service for
// the folder's own metadata and keeps it.
TEST(InstanceRootLookup, ASpaceLookedUpByNameStartsAsAListedOneDoes) {
  auto bridge = std::make_shared<FakeBridge>("fi", false);
  bridge->namespaces = {"by-name"};
  bridge->spaces = {"listed"};
  for (const char* key : {"by-name/", "listed/"}) bridge->put_with(key, "", {{"mode", "16832"}});  // 040700
  FuseConfig c;
  c.bucket = "i1";
  auto d = new_fuse_dispatcher(c, bridge, 2);
  auto first_seen_as = [&](const char* name) {
    SCOPED_TRACE(name);
    const auto ino = d.inode_table->find_child_ino(kRootIno, name);
    ASSERT_TRUE(ino);
    InodeRef inode = d.inode_table->get_inode(*ino);
    ASSERT_TRUE(inode && inode->is_dir());
    EXPECT_EQ(inode->content_state.load(), content::unknown);
    EXPECT_EQ(inode->attrs_known.load(), 0);
    EXPECT_FALSE(has_cached_user_meta(*inode));
    const std::string key = *inode->current_key();
    ASSERT_TRUE(bridge->runtime_.block_on(probe_directory_user_meta(d, inode, key)).value());
    EXPECT_EQ(inode->content_state.load(), content::settled);
    const auto meta = cached_user_meta(*inode);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->at("mode"), "16832");
  };

  auto space = lookup_blocking(d, LookupRequest{kRootIno, "by-name", {}});
  ASSERT_TRUE(space) << space.error().display();
  space->kernel_ref.keep();
  space = std::unexpected(FsError::errno_value(err::eio));  // releases the root's lock
  first_seen_as("by-name");

  ASSERT_TRUE(bridge->runtime_.block_on(populate_dir_children(d, kRootIno)).value());
  first_seen_as("listed");
}

// A revalidating lookup's metadata reaches only an inode whose content is settled, and only when
// materialisation asked for it; unwritten local changes (a flagged cache) win over it, and an
// empty map leaves the attributes unknown. A stale observation is rejected, with its DEBUG line,
// whether it was asked for or not.
TEST(LookupObservationTest, AppliesOnlyWhatIsAskedFreshAndNotOverwrittenLocally) {
  struct Case {
    const char* name;
    bool asked;
    std::uint8_t content_state;
    bool stale;
    bool flagged_cache;
    UserMetaMap meta;
    LookupObservation want;
    std::optional<std::uint32_t> mode;
    std::uint8_t attrs_known;
  };
  const UserMetaMap stored{{"mode", "33188"}};  // 0100644
  const Case cases[] = {
      {"not asked", false, content::settled, false, false, stored, LookupObservation::not_asked, std::nullopt, 0},
      {"unsettled", true, content::pending, false, false, stored, LookupObservation::not_asked, std::nullopt, 0},
      {"stale", true, content::settled, true, false, stored, LookupObservation::rejected, std::nullopt, 0},
      {"stale, not asked", false, content::settled, true, false, stored, LookupObservation::rejected, std::nullopt, 0},
      {"applied", true, content::settled, false, false, stored, LookupObservation::applied, 0100644, 1},
      {"local wins", true, content::settled, false, true, stored, LookupObservation::applied, 0100600, 1},
      {"empty map", true, content::settled, false, false, {}, LookupObservation::applied, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inode = std::make_shared<Inode>(5, InodeLocation{make_text("p/f"), make_text("f"), 1}, kind::file,
                                         AttrSnapshot{std::nullopt, "e1", {}, 3, 100});
    inode->content_state = c.content_state;
    inode->attrs_known = 0;
    if (c.flagged_cache) set_cached_user_meta(inode, {{"mode", "33152"}}, true);  // 0100600
    const auto epoch = current_publish_epoch();
    if (c.stale) set_inode_ctime_locked(inode, 1);  // a local change ends after the query began
    base::log::LogCapture capture("debug");
    EXPECT_EQ(observe_lookup_if_fresh(*inode, epoch, c.meta, c.asked), c.want);
    EXPECT_EQ(capture.count("跳过与本地发布竞争的旧属性观测"), c.stale ? 1u : 0u);
    auto seen = read_inode_state(*inode);
    EXPECT_EQ(seen.state().mode, c.mode);
    EXPECT_EQ(inode->attrs_known.load(), c.attrs_known);
    EXPECT_EQ(seen.state().user_meta.has_value(), c.want == LookupObservation::applied || c.flagged_cache);
  }
}

// The folder and entry observers answer the rule's verdict: a stale observation changes nothing
// and says so; a fresh one for an implicit folder marks only a directory known.
TEST(LookupObservationTest, FolderAndEntryObserversAnswerTheVerdict) {
  for (const bool stale : {false, true}) {
    for (const std::uint8_t k : {kind::directory, kind::file}) {
      SCOPED_TRACE(std::string(stale ? "stale " : "fresh ") + (k == kind::directory ? "folder" : "file"));
      auto make = [k](std::uint64_t ino, const char* name) {
        return std::make_shared<Inode>(ino, InodeLocation{make_text(std::string("p/") + name), make_text(name), 1}, k,
                                       AttrSnapshot{});
      };
      auto dir_seen = make(5, "d");
      auto entry_seen = make(6, "e");
      for (auto* inode : {&dir_seen, &entry_seen}) {
        (*inode)->content_state = content::settled;
        (*inode)->attrs_known = 0;
      }
      const auto epoch = current_publish_epoch();
      if (stale) {
        set_inode_ctime_locked(dir_seen, 1);
        set_inode_ctime_locked(entry_seen, 1);
      }
      EXPECT_EQ(observe_dir_if_fresh(*dir_seen, epoch), !stale);
      EXPECT_EQ(dir_seen->attrs_known.load(), !stale && k == kind::directory ? 1 : 0);
      EXPECT_EQ(observe_entry_if_fresh(*entry_seen, epoch, {{"mode", "33188"}}, true), !stale);
      EXPECT_EQ(entry_seen->attrs_known.load(), stale ? 0 : 1);
    }
  }
}

}  // namespace
}  // namespace qoz::fs::testing
