#include "core/rename/core_unlink.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "base/virtual_clock.hpp"
#include "core/sync/core_sync.hpp"
#include "core/rename/hidden_copies.hpp"
#include "tests/core/support/core_op_fixture.hpp"
#include "tests/core/support/open_handles.hpp"
#include "tests/core/support/read_lock_probe.hpp"
#include "tests/core/support/reporting_hook.hpp"

namespace qoz::fs {
namespace {

using Result = std::expected<void, FsError>;
using testing::error_number;

struct UnlinkFixture : testing::CoreOpFixture {
  // Every unlink here also checks that no thread read-locked a lock it already held for reading
  // (an inode's state lock taken around a snapshot that takes it itself).
  Result remove(const std::string& name, std::optional<std::uint64_t> expected = std::nullopt,
                std::uint64_t parent = 1) {
    testing::RecursiveReadLockProbe probe;
    auto out = bridge->runtime_.block_on(unlink(d, EntryOpHooks{}, {}, parent, name, expected)).value();
    EXPECT_EQ(probe.recursive_reads(), 0u);
    return out;
  }
  void expect_gone(const std::string& name, std::uint64_t ino) {
    EXPECT_FALSE(d.inode_table->find_child_ino(1, name));
    EXPECT_FALSE(d.inode_table->key_index_get("p/" + name));
    if (auto inode = d.inode_table->find_inode(ino)) {
      EXPECT_TRUE(inode->unlinked());
      EXPECT_TRUE(inode->detached());
    }
  }
};

TEST_F(UnlinkFixture, RemovesTheObjectTheFileLastSaw) {
  struct Case {
    const char* what;
    std::function<std::uint64_t(UnlinkFixture&, const std::string&)> make;
    int deletes;
    int stats;
  } cases[] = {
      {"etag known", [](UnlinkFixture& f, const std::string& n) { return f.child(1, n, kind::file); }, 1, 0},
      {"etag asked of the service",
       [](UnlinkFixture& f, const std::string& n) { return f.child(1, n, kind::file, true, false); }, 1, 1},
      {"object already gone",
       [](UnlinkFixture& f, const std::string& n) {
         const auto ino = f.child(1, n, kind::file);
         f.bridge->objects.erase("p/" + n);
         return ino;
       },
       1, 0},
      {"never published", [](UnlinkFixture& f, const std::string& n) { return f.local_file(1, n); }, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(n++);
    const auto ino = c.make(*this, name);
    bridge->delete_calls = bridge->stats = 0;
    d.directory_names->reset_empty(1);
    ASSERT_TRUE(remove(name));
    EXPECT_EQ(bridge->delete_calls, c.deletes);
    EXPECT_EQ(bridge->stats, c.stats);
    EXPECT_FALSE(bridge->has("p/" + name));
    EXPECT_FALSE(names_cached(1));
    expect_gone(name, ino);
  }
}

// A file's name has the budget of a folder's name below the same parent (one byte kept for the
// folder's trailing "/"), as lookup and create apply it.
TEST_F(UnlinkFixture, AFileNameHasTheBudgetOfAFolderName) {
  // "p/" and 1021 bytes: the longest name below "p/".
  const std::string longest(1021, 'a');
  const auto ino = child(1, longest, kind::file);
  // "p/" and 1022 bytes: the key is exactly 1024 bytes, one byte over the budget.
  const std::string key_at_limit(1022, 'b');
  const auto kept = child(1, key_at_limit, kind::file);
  EXPECT_EQ(error_number(remove(key_at_limit)), err::enametoolong);
  EXPECT_EQ(d.inode_table->find_child_ino(1, key_at_limit), kept);
  EXPECT_TRUE(bridge->has("p/" + key_at_limit));
  ASSERT_TRUE(remove(longest));
  expect_gone(longest, ino);
}

TEST_F(UnlinkFixture, RefusalsKeepTheName) {
  const auto f = child(1, "f", kind::file);
  child(1, "d", kind::directory);
  child(1, ".fuse_hidden7", kind::file);
  const auto replaced = child(1, "replaced", kind::file);
  bridge->put("p/replaced");  // another client wrote a new version

  struct Case {
    const char* what;
    std::string name;
    std::optional<std::uint64_t> expected_ino;
    std::int32_t expected;
  } cases[] = {
      {"missing", "nope", std::nullopt, err::enoent},
      {"directory", "d", std::nullopt, err::eisdir},
      {"another inode expected", "f", f + 1000, err::estale},
      {"hidden internal copy", ".fuse_hidden7", std::nullopt, err::eacces},
      {"name over 1024 bytes", std::string(1025, 'x'), std::nullopt, err::enametoolong},
      {"object replaced since it was seen", "replaced", std::nullopt, err::estale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_number(remove(c.name, c.expected_ino)), c.expected);
  }
  EXPECT_EQ(d.inode_table->find_child_ino(1, "f"), f);
  EXPECT_EQ(d.inode_table->find_child_ino(1, "replaced"), replaced);
  EXPECT_TRUE(bridge->has("p/f"));
  EXPECT_TRUE(bridge->has("p/replaced"));
}

// A caller other than the superuser is checked against the root's attributes as the service has
// them now: a root bound to a prefix is refreshed first, and a failed refresh is the answer.
TEST_F(UnlinkFixture, ChecksOnTheRootRefreshItFirst) {
  bridge->root_key_text = "p/";
  bridge->put_with("p/", "", {});  // the root's marker
  child(1, "f", kind::file);  // the root's metadata is not loaded yet: every check refreshes it
  bridge->lookup_error = FsError::errno_value(err::eio);
  const CallerIdentity user{1000, 1000};
  auto as_user = [&] { return bridge->runtime_.block_on(unlink(d, EntryOpHooks{}, user, 1, "f", std::nullopt)).value(); };
  EXPECT_EQ(error_number(as_user()), err::eio);
  EXPECT_GE(bridge->status_entry_calls.load(), 1);
  EXPECT_TRUE(d.inode_table->find_child_ino(1, "f"));
  bridge->lookup_error.reset();
  EXPECT_EQ(error_number(as_user()), err::eacces);  // refreshed: the root's 0755 owned by uid 0 decides
  EXPECT_TRUE(d.inode_table->find_child_ino(1, "f"));
}

// A refresh that leaves the root without its metadata (the answer lost to a local change of the
// root, and none loaded before) is the check's answer too: nothing is decided on what is cached.
TEST_F(UnlinkFixture, ARootRefreshThatLoadsNoMetadataIsTheAnswer) {
  bridge->root_key_text = "p/";
  bridge->put_with("p/", "", {});
  child(1, "f", kind::file);
  invalidate_attr_cache(d.inode_table->find_inode(1));
  const CallerIdentity user{1000, 1000};
  auto got = bridge->runtime_.block_on(unlink(d, EntryOpHooks{}, user, 1, "f", std::nullopt)).value();
  EXPECT_EQ(error_number(got), err::eagain);
  EXPECT_TRUE(d.inode_table->find_child_ino(1, "f"));
  EXPECT_TRUE(bridge->has("p/f"));
}

// The bridge's shared-session hook reports the stream that writes the file's object: an unlink
// treats it as one of the file's own streams (no second copy when an entity holds it too), and a
// failed answer keeps the name.
TEST_F(UnlinkFixture, TheStreamTheBridgeReportsIsReleasedWithTheFile) {
  auto hook = std::make_shared<testing::ReportingHook>();
  ASSERT_TRUE(bridge->install_shared_session_hook(hook));
  child(1, "refused", kind::file);
  hook->error = FsError::errno_value(err::eio);
  EXPECT_EQ(error_number(remove("refused")), err::eio);
  EXPECT_TRUE(d.inode_table->find_child_ino(1, "refused"));
  EXPECT_TRUE(bridge->has("p/refused"));

  hook->error.reset();
  const auto ino = child(1, "f", kind::file);
  auto writer = testing::open_writer(d, ino);
  hook->stream = writer.stream;  // the entity's stream, reported once more
  ASSERT_TRUE(remove("f"));
  EXPECT_TRUE(writer.stream->pending_delete);
  EXPECT_EQ(writer.stream->holds.load(), 1);
  EXPECT_EQ(writer.stream->abort.calls.load(), 0) << "its handle still uses it";
  ASSERT_TRUE(release(d, ino, writer.fh));

  // A stream no handle here holds: nobody would ever close it, so the unlink gives it up; a
  // refusal to do so is only logged.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    hook->stream = std::make_shared<testing::FakeRwStream>();
    if (refused) hook->stream->abort.result = std::unexpected(std::string("busy"));
    base::log::LogCapture capture("warn");
    child(1, "g", kind::file);
    ASSERT_TRUE(remove("g"));
    EXPECT_TRUE(hook->stream->pending_delete);
    EXPECT_EQ(hook->stream->abort.calls.load(), 1);
    EXPECT_FALSE(bridge->has("p/g"));
    EXPECT_EQ(capture.contains("namespace migration: failed to recycle unleased write stream"), refused);
  }
}

TEST_F(UnlinkFixture, RacingUnlinksOfOneNameSucceedOnce) {
  child(1, "f", kind::file);
  const EntryOpHooks hooks;  // the spawned unlinks keep a reference to it
  auto a = base::spawn(bridge->runtime(), unlink(d, hooks, {}, 1, "f", std::nullopt));
  auto b = base::spawn(bridge->runtime(), unlink(d, hooks, {}, 1, "f", std::nullopt));
  const Result ra = a.join_blocking().value();
  const Result rb = b.join_blocking().value();
  EXPECT_EQ(ra.has_value() + rb.has_value(), 1);
  EXPECT_EQ(error_number(ra) + error_number(rb), err::enoent);
}

TEST_F(UnlinkFixture, OpenFilesKeepWorkingAgainstAHiddenCopyUntilTheLastClose) {
  const auto ino = child(1, "f", kind::file);
  bridge->objects.at("p/f").content = "data";
  auto [reader_fh, reader] = testing::open_reader(d, ino);
  auto writer = testing::open_writer(d, ino);

  ASSERT_TRUE(remove("f"));
  const auto inode = d.inode_table->find_inode(ino);
  const std::string hidden = *inode->current_key();
  ASSERT_TRUE(hidden.starts_with("p/.fuse_hidden")) << hidden;
  EXPECT_FALSE(bridge->has("p/f"));
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "f"));
  ASSERT_TRUE(bridge->has(hidden));
  EXPECT_EQ(bridge->objects.at(hidden).content, "data");
  // Handles and streams now address the copy; the stream's close will not recreate "p/f". The
  // reader went over to the writer's session (it reads what the writer wrote, on the copy).
  EXPECT_EQ(d.handle_table->lookup_handle(reader_fh)->resource.kind, HandleKind::SessionReader);
  EXPECT_EQ(writer.entity->key(), hidden);
  ASSERT_EQ(writer.stream->rebinds.size(), 1u);
  EXPECT_EQ(writer.stream->rebinds[0].first, hidden);
  EXPECT_EQ(writer.stream->rebinds[0].second->etag, bridge->objects.at(hidden).etag);
  EXPECT_TRUE(writer.stream->pending_delete);
  // Held from before the copy until the unlink was done, the rebind included.
  EXPECT_EQ(writer.stream->holds.load(), 1);
  EXPECT_EQ(writer.stream->releases.load(), 1);
  EXPECT_EQ(writer.stream->rebinds_held, std::vector<bool>{true});
  EXPECT_FALSE(writer.record->revoked);
  EXPECT_TRUE(inode->unlinked());
  EXPECT_FALSE(inode->detached());
  EXPECT_EQ(inode->delete_etag, bridge->objects.at(hidden).etag);
  EXPECT_EQ(d.pending_deletes->owner("p/f"), ino);
  EXPECT_EQ(d.pending_deletes->owner(hidden), ino);

  ASSERT_TRUE(release(d, ino, writer.fh));
  EXPECT_EQ(writer.stream->close.calls, 0);
  EXPECT_TRUE(bridge->has(hidden));  // a reader is still open
  ASSERT_TRUE(release(d, ino, reader_fh));
  // The session's last handle gone: the removed file's changes are discarded, not committed.
  EXPECT_EQ(writer.stream->close.calls, 0);
  EXPECT_EQ(writer.stream->abort.calls, 1);
  EXPECT_FALSE(bridge->has(hidden));
  EXPECT_FALSE(d.pending_deletes->contains(hidden));
  EXPECT_FALSE(d.pending_deletes->contains("p/f"));
}

// A flush or fsync of the open file after the unlink commits to the hidden copy and changes its
// etag; the last close still removes the copy instead of leaving it to the next start's sweep.
TEST_F(UnlinkFixture, TheLastCloseRemovesAHiddenCopyRewrittenAfterTheUnlink) {
  const auto ino = child(1, "f", kind::file);
  auto [reader_fh, reader] = testing::open_reader(d, ino);
  ASSERT_TRUE(remove("f"));
  const std::string hidden = *d.inode_table->find_inode(ino)->current_key();
  ASSERT_TRUE(bridge->has(hidden));
  bridge->put_with(hidden, "written after the unlink", {});

  ASSERT_TRUE(release(d, ino, reader_fh));
  EXPECT_FALSE(bridge->has(hidden));
  EXPECT_FALSE(d.pending_deletes->contains(hidden));
}

TEST_F(UnlinkFixture, AnOpenFileNeverPublishedNeedsNoCopy) {
  const auto ino = local_file(1, "local");
  auto [fh, reader] = testing::open_reader(d, ino);
  ASSERT_TRUE(remove("local"));
  EXPECT_EQ(bridge->copies, 0);
  EXPECT_TRUE(d.inode_table->find_inode(ino)->detached());
  ASSERT_TRUE(release(d, ino, fh));
}

TEST_F(UnlinkFixture, FailuresAroundTheCopyKeepTheName) {
  struct Case {
    const char* what;
    std::function<void(UnlinkFixture&, testing::OpenWriter&)> script;
    std::int32_t expected;  // 0: internal error
    bool copy_remains;
    bool writers_stopped;
    const char* logged;
  } cases[] = {
      {"copy refused", [](UnlinkFixture& f, testing::OpenWriter&) { f.bridge->copy_error = FsError::errno_value(err::eacces); },
       err::eacces, false, false, "unlink: copy failed; an internal object may remain"},
      {"stream refuses the rebind",
       [](UnlinkFixture&, testing::OpenWriter& w) { w.stream->rebind_result = std::unexpected(bridge::StreamError::client("invalid write stream status")); },
       0, true, true, "unlink: migration failed; retaining internal copy"},
      {"stream refuses the pending delete",
       [](UnlinkFixture&, testing::OpenWriter& w) {
         w.stream->pending_delete_result = std::unexpected(bridge::StreamError::client("invalid write stream status"));
       },
       0, true, true, "unlink: migration failed; retaining internal copy"},
      {"object replaced since it was seen",
       [](UnlinkFixture& f, testing::OpenWriter&) {
         f.bridge->delete_error = FsError::errno_value(err::estale);
         f.bridge->after_delete = [&f] {
           std::lock_guard lock(f.bridge->mutex);
           for (auto& [key, object] : f.bridge->objects) {
             if (!key.starts_with("p/.fuse_hidden")) object.etag = "replaced";
           }
         };
       },
       err::estale, true, true, "unlink: migration failed; retaining internal copy"},
      // The object is still the one seen: the file goes back from its copy and its writers go on.
      {"delete failed, object as it was",
       [](UnlinkFixture& f, testing::OpenWriter&) { f.bridge->delete_failures = 1; }, err::eio, false, false,
       "unlink: refused by the service, the file keeps its name"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(n++);
    const auto ino = child(1, name, kind::file);
    auto writer = testing::open_writer(d, ino);
    c.script(*this, writer);
    const int copies_before = bridge->copies;
    base::log::LogCapture capture("info");
    const Result r = remove(name);
    ASSERT_FALSE(r);
    if (c.expected) EXPECT_EQ(error_number(r), c.expected);
    else EXPECT_TRUE(r.error().is_internal()) << r.error().display();
    EXPECT_EQ(d.inode_table->find_child_ino(1, name), ino);
    EXPECT_FALSE(d.inode_table->find_inode(ino)->unlinked());
    EXPECT_EQ(writer.record->revoked.load(), c.writers_stopped);
    std::size_t hidden = 0;
    for (const auto& [key, object] : bridge->objects) hidden += key.starts_with("p/.fuse_hidden");
    EXPECT_EQ(hidden, c.copy_remains ? 1u : 0u);
    EXPECT_EQ(bridge->copies, copies_before + 1);
    EXPECT_TRUE(capture.contains(c.logged));
    if (!c.writers_stopped) {
      EXPECT_FALSE(writer.stream->pending_delete.load());
      EXPECT_EQ(*d.inode_table->find_inode(ino)->current_key(), "p/" + name);
    }
    bridge->copy_error.reset();
    bridge->delete_error.reset();
    bridge->after_delete = nullptr;
    for (auto it = bridge->objects.begin(); it != bridge->objects.end();) {
      it = it->first.starts_with("p/.fuse_hidden") ? bridge->objects.erase(it) : std::next(it);
    }
  }
}

TEST_F(UnlinkFixture, TheSweepRemovesOnlyOldCopiesNobodyHere) {
  const auto now = std::chrono::system_clock::now();
  bridge->put("p/.fuse_hidden0000000000000001");  // left by a crash
  bridge->put("p/.fuse_hidden0000000000000002");  // made after the cut-off
  bridge->put("p/.fuse_hidden0000000000000003");  // still owned by an open file of this mount
  bridge->put("p/keep");
  bridge->modified["p/.fuse_hidden0000000000000001"] = now - std::chrono::hours(48);
  bridge->modified["p/.fuse_hidden0000000000000002"] = now;
  bridge->modified["p/.fuse_hidden0000000000000003"] = now - std::chrono::hours(48);
  bridge->modified["p/keep"] = now - std::chrono::hours(48);
  d.pending_deletes->insert("p/.fuse_hidden0000000000000003", 77);
  const auto removed = bridge->runtime_.block_on(sweep_hidden_copies(d, now - std::chrono::hours(24))).value();
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(bridge->has("p/.fuse_hidden0000000000000001"));
  EXPECT_TRUE(bridge->has("p/.fuse_hidden0000000000000002"));
  EXPECT_TRUE(bridge->has("p/.fuse_hidden0000000000000003"));
  EXPECT_TRUE(bridge->has("p/keep"));
}

// A release whose close stores a version no flush reported: the inode takes the object the stream
// left, so that an unlink with a reader still open copies that version instead of failing on the
// one it knew before.
TEST_F(UnlinkFixture, AReleaseThatCommitsLeavesTheInodeOnTheStoredVersion) {
  const auto ino = child(1, "f", kind::file);
  bridge->objects.at("p/f").content = "data";
  auto [reader_fh, reader] = testing::open_reader(d, ino);
  auto writer = testing::open_writer(d, ino);
  const std::string stored = bridge->put_with("p/f", "newer", {});
  writer.stream->written = bridge::MaterializedObject{"p/f", stored, 5, std::nullopt};

  const Result released = bridge->runtime_.block_on(async_release(d, ino, writer.fh)).value();
  ASSERT_TRUE(released) << released.error().display();
  EXPECT_EQ(snapshot_inode_attrs(*d.inode_table->find_inode(ino), false).etag, std::optional<std::string>(stored));

  const EntryOpHooks hooks;
  const Result removed = bridge->runtime_.block_on(unlink(d, hooks, {}, 1, "f", std::nullopt)).value();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(bridge->has("p/f"));
  const std::string hidden = *d.inode_table->find_inode(ino)->current_key();
  ASSERT_TRUE(hidden.starts_with("p/.fuse_hidden")) << hidden;
  ASSERT_TRUE(bridge->has(hidden));
  EXPECT_EQ(bridge->objects.at(hidden).content, "newer");
  ASSERT_TRUE(release(d, ino, reader_fh));
}

// A close and an unlink of the same file side by side (an editor's swap file: written, closed and
// removed at once). The unlink waits until the close has committed: it never marks the stream the
// close is committing as deleted, nor deletes the object under it; the file's reader, still open,
// keeps its bytes on the hidden copy the unlink then makes.
TEST_F(UnlinkFixture, AnUnlinkBesideACloseWaitsForItsCommit) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  const auto ino = child(1, "f", kind::file);
  bridge->objects.at("p/f").content = "data";
  auto [reader_fh, reader] = testing::open_reader(d, ino);
  auto writer = testing::open_writer(d, ino);
  writer.stream->close.hang = true;  // the commit takes a while

  auto releasing = base::spawn(bridge->runtime(), async_release(d, ino, writer.fh));
  ASSERT_TRUE(vclock.wait_until([&](std::size_t) { return writer.stream->close.calls.load() == 1; }));
  const EntryOpHooks hooks;  // the spawned unlink keeps a reference to it
  auto unlinking = base::spawn(bridge->runtime(), unlink(d, hooks, {}, 1, "f", std::nullopt));
  // The unlink waits for the file's lock (its watch ticker is the second sleeper).
  ASSERT_TRUE(vclock.wait_for_sleepers(2));
  EXPECT_FALSE(writer.stream->pending_delete);
  EXPECT_TRUE(writer.stream->rebinds.empty());
  EXPECT_TRUE(bridge->has("p/f"));

  vclock.advance(std::chrono::hours(1));
  const Result released = releasing.join_blocking().value();
  EXPECT_TRUE(released) << released.error().display();
  const Result removed = unlinking.join_blocking().value();
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(writer.stream->pending_delete) << "the committed stream was marked deleted";
  EXPECT_FALSE(bridge->has("p/f"));
  const std::string hidden = *d.inode_table->find_inode(ino)->current_key();
  ASSERT_TRUE(hidden.starts_with("p/.fuse_hidden")) << hidden;
  EXPECT_EQ(reader->resource.key->get(), hidden);
  ASSERT_TRUE(bridge->has(hidden));
  EXPECT_EQ(bridge->objects.at(hidden).content, "data");
  ASSERT_TRUE(release(d, ino, reader_fh));
  EXPECT_FALSE(bridge->has(hidden));
}

}  // namespace
}  // namespace qoz::fs
