#include "core/rename/core_rename.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "core/rename/core_rename_migration.hpp"
#include "core/sync/core_sync.hpp"
#include "core/rename/core_unlink.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "tests/core/support/core_op_fixture.hpp"
#include "tests/core/support/open_handles.hpp"
#include "tests/core/support/reporting_hook.hpp"

namespace qoz::fs {
namespace {

using Result = std::expected<void, FsError>;
using testing::error_number;

struct RenameOpFixture : testing::CoreOpFixture {
  RenameHooks hooks;  // the flush path's own materialisation and the local child table

  Result mv(std::uint64_t parent, const std::string& name, std::uint64_t newparent, const std::string& newname,
            bool noreplace = false) {
    return bridge->runtime_.block_on(rename(d, hooks, RenameArgs{parent, name, newparent, newname, noreplace, {}}))
        .value();
  }
  std::string key_of(std::uint64_t ino) { return *d.inode_table->find_inode(ino)->current_key(); }
  InodeRef inode(std::uint64_t ino) { return d.inode_table->find_inode(ino); }
};

TEST_F(RenameOpFixture, MovesFilesAndFoldersOnTheServiceAndInTheTables) {
  const auto dir = child(1, "a", kind::directory);
  const auto sub = child(dir, "sub", kind::directory);
  const auto deep = child(sub, "deep", kind::file);
  const auto f = child(1, "f", kind::file);
  const auto target = child(1, "t", kind::directory);

  // A file to a new name in the same folder, then into another folder.
  ASSERT_TRUE(mv(1, "f", 1, "g"));
  EXPECT_FALSE(bridge->has("p/f"));
  EXPECT_TRUE(bridge->has("p/g"));
  EXPECT_EQ(key_of(f), "p/g");
  EXPECT_EQ(d.inode_table->find_child_ino(1, "g"), f);
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "f"));
  EXPECT_NE(d.inode_table->key_index_get("p/f"), f);
  ASSERT_TRUE(mv(1, "g", target, "g"));
  EXPECT_EQ(key_of(f), "p/t/g");
  EXPECT_EQ(inode(f)->parent_ino(), target);
  EXPECT_EQ(d.inode_table->find_child_ino(target, "g"), f);

  // A folder with its subtree: every known descendant and every tombstone below it follows, also
  // that of a file removed while open, which has no name any more.
  d.pending_deletes->insert("p/a/sub/evicted", 999);
  const auto removed = child(dir, "removed", kind::file);
  unlink_child_entry(*d.inode_table, removed);
  d.inode_table->mark_unlinked(inode(removed), 1);
  d.pending_deletes->insert("p/a/removed", removed);
  // A file never stored, removed while open: no tombstone, and its key follows all the same.
  const auto local = local_file(sub, "local");
  auto [local_fh, local_reader] = testing::open_reader(d, local);
  ASSERT_TRUE(bridge->runtime_.block_on(unlink(d, EntryOpHooks{}, {}, sub, "local", std::nullopt)).value());
  ASSERT_TRUE(mv(1, "a", target, "b"));
  EXPECT_EQ(key_of(local), "p/t/b/sub/local");
  EXPECT_FALSE(d.pending_deletes->contains("p/t/b/sub/local"));
  EXPECT_TRUE(release(d, local, local_fh));
  EXPECT_TRUE(bridge->has("p/t/b/sub/deep"));
  EXPECT_FALSE(bridge->has("p/a/sub/deep"));
  EXPECT_EQ(key_of(dir), "p/t/b/");
  EXPECT_EQ(key_of(sub), "p/t/b/sub/");
  EXPECT_EQ(key_of(deep), "p/t/b/sub/deep");
  EXPECT_EQ(d.inode_table->find_child_ino(sub, "deep"), deep);
  EXPECT_EQ(d.pending_deletes->owner("p/t/b/sub/evicted"), 999u);
  EXPECT_FALSE(d.pending_deletes->contains("p/a/sub/evicted"));
  EXPECT_EQ(key_of(removed), "p/t/b/removed");
  EXPECT_EQ(d.pending_deletes->owner("p/t/b/removed"), removed);
  EXPECT_EQ(bridge->rename_key_walks, 1);  // the new prefix is longer: the service's keys were checked
  const auto [old_key, new_key, recursive, forbid] = bridge->rename_calls.back();
  EXPECT_EQ(old_key, "p/a/");
  EXPECT_TRUE(recursive);
  EXPECT_FALSE(forbid);
}

TEST_F(RenameOpFixture, OpenHandlesAndStreamsFollowTheNewName) {
  const auto f = child(1, "f", kind::file);
  auto [reader_fh, reader] = testing::open_reader(d, f);
  auto writer = testing::open_writer(d, f);
  const std::string etag = bridge->objects.at("p/f").etag;

  ASSERT_TRUE(mv(1, "f", 1, "g"));
  EXPECT_EQ(reader->resource.key->get(), "p/g");
  EXPECT_EQ(writer.entity->key(), "p/g");
  ASSERT_EQ(writer.stream->rebinds.size(), 1u);
  EXPECT_EQ(writer.stream->rebinds[0].first, "p/g");
  ASSERT_TRUE(writer.stream->rebinds[0].second);
  EXPECT_EQ(writer.stream->rebinds[0].second->key, "p/g");
  EXPECT_EQ(writer.stream->rebinds[0].second->etag, etag);
  EXPECT_FALSE(writer.record->revoked);
  EXPECT_FALSE(reader->revoked);

  // A folder rename moves the handles of files below it too.
  const auto dir = child(1, "d", kind::directory);
  const auto inner = child(dir, "x", kind::file);
  auto [inner_fh, inner_reader] = testing::open_reader(d, inner);
  ASSERT_TRUE(mv(1, "d", 1, "e"));
  EXPECT_EQ(inner_reader->resource.key->get(), "p/e/x");
  EXPECT_TRUE(release(d, inner, inner_fh));
  EXPECT_TRUE(release(d, f, reader_fh));
}

// A reader's stream on the old key is closed once the handle reads the moved object through a new
// one; a close that fails is logged as a release's close is, and the rename and the handle go on.
TEST_F(RenameOpFixture, AReadersOldStreamThatFailsToCloseIsLoggedAsAReleaseIs) {
  const auto f = child(1, "f", kind::file);
  auto [fh, reader] = testing::open_reader(d, f);
  auto old_stream = std::make_shared<testing::FakeReadStream>();
  old_stream->close.result = std::unexpected(std::string("close refused"));
  ASSERT_TRUE(reader->replace_read_stream_if(nullptr, old_stream, "p/f"));
  base::log::LogCapture capture("warn");
  ASSERT_TRUE(mv(1, "f", 1, "g"));
  EXPECT_EQ(old_stream->close.calls.load(), 1);
  ASSERT_TRUE(reader->read_stream());
  EXPECT_NE(reader->read_stream(), old_stream);
  const auto events = capture.with_target("qoz_fuse_lite::fuse_dispatcher::ops_file");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::warn);
  EXPECT_EQ(events[0].message,
            "release: ReadStream async_close bridge_call failed (close still proceeds in NC runtime; not a leak)");
  EXPECT_EQ(events[0].field("ino"), std::to_string(f));
  EXPECT_EQ(events[0].field("fh"), std::to_string(fh));
  EXPECT_EQ(events[0].field("errno"), "Backend(" + FsError::internal("close refused").debug() + ")");
  EXPECT_TRUE(release(d, f, fh));
}

// A reader's stream on the old key is swapped for one pinned to the moved object, also when a read
// of the handle put another stream on the old key there while the rename was under way; a stream
// a read opened on the new key meanwhile stays and the rename answers ESTALE; a handle whose
// stream went meanwhile is left to open one at its new key when it reads.
TEST_F(RenameOpFixture, AReadersStreamIsSwappedWhileItReadsTheOldKey) {
  struct Case {
    const char* what;
    const char* meanwhile;  // the key of the stream a read put in place meanwhile; nullptr: none left
    int error;
  } cases[] = {
      {"reopened on the old key", "old", 0},
      {"reopened on the new key", "new", err::estale},
      {"dropped", nullptr, 0},
  };
  auto hook = std::make_shared<std::function<void(const std::string&)>>();
  auto openers = std::make_shared<StreamOpeners>(*d.stream_openers);
  openers->read = [inner = openers->read, hook](ReadStreamOpen o) {
    if (*hook) std::exchange(*hook, nullptr)(o.key);
    return inner(std::move(o));
  };
  d.stream_openers = openers;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string from = "f" + std::to_string(n), to = "g" + std::to_string(n++);
    const auto f = child(1, from, kind::file);
    auto [fh, reader] = testing::open_reader(d, f);
    auto first = std::make_shared<testing::FakeReadStream>();
    ASSERT_TRUE(reader->replace_read_stream_if(nullptr, first, "p/" + from));
    std::shared_ptr<testing::FakeReadStream> meanwhile;
    // The rename opens the pinned stream after the handle follows the key: a read's change of the
    // handle's stream lands there.
    *hook = [&, reader = reader](const std::string& key) {
      EXPECT_EQ(key, "p/" + to);
      if (!c.meanwhile) {
        ASSERT_TRUE(reader->replace_read_stream_if(first, nullptr, {}));
        return;
      }
      meanwhile = std::make_shared<testing::FakeReadStream>();
      (void)reader->exchange_read_stream(meanwhile, std::string(c.meanwhile) == "old" ? "p/" + from : "p/" + to);
    };
    EXPECT_EQ(error_number(mv(1, from, 1, to)), c.error);
    EXPECT_FALSE(*hook);
    EXPECT_EQ(key_of(f), "p/" + to);  // committed in every case
    const auto now = reader->read_stream();
    if (!c.meanwhile) {
      EXPECT_FALSE(now);
    } else if (c.error == 0) {
      ASSERT_TRUE(now);
      EXPECT_NE(now, meanwhile);
      EXPECT_NE(now, first);
      EXPECT_EQ(meanwhile->close.calls.load(), 1);
    } else {
      EXPECT_EQ(now, meanwhile);
      EXPECT_EQ(meanwhile->close.calls.load(), 0);
    }
    EXPECT_TRUE(release(d, f, fh));
  }
}

// The writer's stream is held from before the rename looks at its object until the rename is
// committed; a stream that cannot be held stops the rename before the service is asked.
TEST_F(RenameOpFixture, WriterStreamsAreHeldAcrossTheMove) {
  const auto f = child(1, "f", kind::file);
  auto writer = testing::open_writer(d, f);
  ASSERT_TRUE(mv(1, "f", 1, "g"));
  EXPECT_EQ(writer.stream->holds.load(), 1);
  EXPECT_EQ(writer.stream->releases.load(), 1);
  EXPECT_EQ(writer.stream->rebinds_held, std::vector<bool>{true});

  writer.stream->hold_result = std::unexpected(bridge::StreamError::client("cannot rebind a write stream with a pending writeback close"));
  EXPECT_FALSE(mv(1, "g", 1, "h"));
  EXPECT_EQ(key_of(f), "p/g");
  EXPECT_TRUE(bridge->objects.contains("p/g"));
  EXPECT_FALSE(bridge->objects.contains("p/h"));
  EXPECT_EQ(writer.stream->holds.load(), writer.stream->releases.load());
  EXPECT_FALSE(writer.record->revoked);

  writer.stream->hold_result = {};
  bridge->rename_error = FsError::errno_value(err::eacces);
  EXPECT_FALSE(mv(1, "g", 1, "h"));
  EXPECT_EQ(writer.stream->holds.load(), 2);
  EXPECT_EQ(writer.stream->releases.load(), 2);  // given back on the failure path too
}

TEST_F(RenameOpFixture, ReplacesAnExistingFile) {
  // Closed destination: replaced, its inode unlinked and detached, no copy.
  const auto src = child(1, "src", kind::file);
  const auto dst = child(1, "dst", kind::file);
  bridge->objects.at("p/src").content = "new";
  EXPECT_EQ(error_number(mv(1, "src", 1, "dst", true)), err::eexist);
  EXPECT_TRUE(bridge->has("p/src"));
  {
    base::log::LogCapture capture("debug");
    ASSERT_TRUE(mv(1, "src", 1, "dst"));
    EXPECT_TRUE(capture.contains("rename: overwritten dst — no open fds, cleaned up immediately"));
  }
  EXPECT_EQ(bridge->objects.at("p/dst").content, "new");
  EXPECT_EQ(d.inode_table->find_child_ino(1, "dst"), src);
  EXPECT_TRUE(inode(dst)->unlinked());
  EXPECT_TRUE(inode(dst)->detached());
  EXPECT_EQ(bridge->copies, 0);

  // Open destination: its object moves to a hidden copy its handle keeps reading from; the copy
  // goes with the last close.
  const auto src2 = child(1, "src2", kind::file);
  const auto dst2 = child(1, "dst2", kind::file);
  bridge->objects.at("p/dst2").content = "old";
  auto [fh, reader] = testing::open_reader(d, dst2);
  ASSERT_TRUE(mv(1, "src2", 1, "dst2"));
  const std::string hidden = key_of(dst2);
  EXPECT_TRUE(hidden.starts_with("p/.fuse_hidden")) << hidden;
  EXPECT_EQ(reader->resource.key->get(), hidden);
  EXPECT_EQ(bridge->objects.at(hidden).content, "old");
  EXPECT_EQ(inode(dst2)->delete_etag, bridge->objects.at(hidden).etag);
  EXPECT_EQ(d.pending_deletes->owner(hidden), dst2);
  EXPECT_TRUE(inode(dst2)->unlinked());
  EXPECT_FALSE(inode(dst2)->detached());
  EXPECT_EQ(d.inode_table->find_child_ino(1, "dst2"), src2);
  ASSERT_TRUE(release(d, dst2, fh));
  EXPECT_FALSE(bridge->has(hidden));
  EXPECT_FALSE(d.pending_deletes->contains(hidden));
}

// The bridge reports a stream of the replaced file that no handle here holds (its writer went
// away): the rename gives it up once the name is taken; the stream an open handle holds stays.
TEST_F(RenameOpFixture, TheReplacedFilesUnheldStreamsAreGivenUp) {
  auto hook = std::make_shared<testing::ReportingHook>();
  hook->stream = std::make_shared<testing::FakeRwStream>();
  ASSERT_TRUE(bridge->install_shared_session_hook(hook));
  child(1, "src", kind::file);
  const auto dst = child(1, "dst", kind::file);
  hook->only_ino = dst;
  auto writer = testing::open_writer(d, dst);
  ASSERT_TRUE(mv(1, "src", 1, "dst"));
  EXPECT_TRUE(hook->stream->pending_delete);
  EXPECT_EQ(hook->stream->abort.calls.load(), 1);
  EXPECT_TRUE(writer.stream->pending_delete);
  EXPECT_EQ(writer.stream->abort.calls.load(), 0) << "its handle still uses it";
  ASSERT_TRUE(release(d, dst, writer.fh));
}

TEST_F(RenameOpFixture, RefusesWhatCannotBeRenamed) {
  const auto a = child(1, "a", kind::directory);
  const auto a_sub = child(a, "sub", kind::directory);
  child(1, "file", kind::file);
  const auto full = child(1, "full", kind::directory);
  child(full, "inside", kind::file);
  child(1, "remote_full", kind::directory);
  bridge->put("p/remote_full/only-on-the-service");
  child(1, "empty", kind::directory);
  child(1, ".fuse_hidden2", kind::file);

  struct Case {
    const char* what;
    std::uint64_t parent;
    std::string name;
    std::uint64_t newparent;
    std::string newname;
    std::int32_t expected;
  } cases[] = {
      {"into itself", 1, "a", a, "x", err::einval},
      {"below itself", 1, "a", a_sub, "x", err::einval},
      {"folder onto a file", 1, "a", 1, "file", err::enotdir},
      {"file onto a folder", 1, "file", 1, "empty", err::eisdir},
      {"onto a folder with local children", 1, "empty", 1, "full", err::enotempty},
      {"onto a folder with objects on the service", 1, "empty", 1, "remote_full", err::enotempty},
      {"missing source", 1, "nope", 1, "x", err::enoent},
      {"to a hidden name", 1, "file", 1, ".fuse_hidden1", err::eacces},
      {"from a hidden name", 1, ".fuse_hidden2", 1, "x", err::eacces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_number(mv(c.parent, c.name, c.newparent, c.newname)), c.expected);
  }
  EXPECT_EQ(bridge->renames, 0);
  EXPECT_EQ(d.rename_barriers->find("p/a/x"), nullptr);  // no barrier left behind

  auto ro_config = FuseConfig{};
  ro_config.ro = true;
  d = make(ro_config);
  EXPECT_EQ(error_number(mv(1, "a", 1, "b")), err::erofs);
}

TEST_F(RenameOpFixture, AFailedDestinationProbeIsThatError) {
  child(1, "f", kind::file);
  hooks.revalidate_child = [this](std::uint64_t dir, std::string name)
      -> boost::asio::awaitable<std::expected<std::uint64_t, FsError>> {
    if (name == "g") co_return std::unexpected(FsError::errno_value(err::eio));
    auto found = d.inode_table->find_child_ino(dir, name);
    if (!found) co_return std::unexpected(FsError::errno_value(err::enoent));
    co_return *found;
  };
  EXPECT_EQ(error_number(mv(1, "f", 1, "g")), err::eio);
  EXPECT_EQ(bridge->renames, 0);
  ASSERT_TRUE(mv(1, "f", 1, "h"));  // a name the service does not know is no destination
}

TEST_F(RenameOpFixture, ARenameThatKeepsHavingToRetryGivesUpWithEbusy) {
  const auto a = child(1, "a", kind::file);
  const auto b = child(1, "b", kind::file);
  int probes = 0;
  // The name flips between two inodes from one probe to the next, as under a racing writer.
  hooks.revalidate_child = [&](std::uint64_t, std::string name)
      -> boost::asio::awaitable<std::expected<std::uint64_t, FsError>> {
    if (name != "a") co_return std::unexpected(FsError::errno_value(err::enoent));
    co_return (probes++ % 2 == 0) ? a : b;
  };
  base::log::LogCapture capture("debug");
  EXPECT_EQ(error_number(mv(1, "a", 1, "z")), err::ebusy);
  EXPECT_EQ(capture.count("rename: retrying plan acquisition"), 8u);
  EXPECT_TRUE(capture.contains("rename: exceeded retry budget, returning EBUSY"));
  EXPECT_EQ(bridge->renames, 0);
}

// A rename cancelled while the service moves the object (an unmount) unwinds like any wait: it is
// not taken for a dropped call, which would log it, answer EIO and go on asking the service.
TEST_F(RenameOpFixture, ARenameCancelledDuringItsServiceCallUnwinds) {
  const auto f = child(1, "f", kind::file);
  base::log::LogCapture capture("warn");
  bridge->rename_throws_code = boost::asio::error::operation_aborted;
  auto cancelled = bridge->runtime_.block_on(rename(d, hooks, RenameArgs{1, "f", 1, "g", false, {}}));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), base::TaskError::cancelled);
  EXPECT_FALSE(capture.contains("rename: QOZ rename task dropped"));
  EXPECT_EQ(key_of(f), "p/f");
}

// A rename the service refused changes nothing: both names keep their files and every open
// handle goes on, an open destination too (a file never stored included, whose name would
// otherwise go with its writes). Only when the service may have moved the object (it no longer
// holds both as they were) are the writers stopped.
TEST_F(RenameOpFixture, AServiceFailureChangesNothingLocally) {
  struct Case {
    const char* what;
    bool throws;
    bool moved_anyway;  // the service moved the object, then failed the answer
    const char* dst;    // "": no destination; "stored" or "never stored": an open one
    int status_failures = 0;  // the service also fails this many of the status requests after it
  } cases[] = {
      {"refused", false, false, ""},
      {"ended abnormally", true, false, ""},
      {"refused over an open stored file", false, false, "stored"},
      {"refused over an open file never stored", false, false, "never stored"},
      {"refused over an open file never stored, statuses failing for a while", false, false, "never stored", 3},
      {"refused over an open stored file, statuses failing for a while", false, false, "stored", 3},
      {"refused over an open file never stored, statuses failing throughout", false, false, "never stored", 8},
      {"moved, then failed", false, true, ""},
      {"moved over an open file never stored, then failed", false, true, "never stored"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string f_name = "f" + std::to_string(n), g_name = "g" + std::to_string(n++);
    const auto f = child(1, f_name, kind::file);
    auto writer = testing::open_writer(d, f);
    std::optional<std::uint64_t> g;
    std::optional<testing::OpenWriter> dst_writer;
    if (std::string_view(c.dst) == "stored") g = child(1, g_name, kind::file);
    if (std::string_view(c.dst) == "never stored") g = local_file(1, g_name);
    if (g) dst_writer = testing::open_writer(d, *g);
    const int copies = bridge->copies;
    bridge->rename_error = FsError::errno_value(err::eacces);
    bridge->rename_throws = c.throws;
    bridge->before_rename = [&] {
      bridge->status_failures_left = c.status_failures;
      if (!c.moved_anyway) return;
      std::lock_guard lock(bridge->mutex);
      bridge->objects["p/" + g_name] = bridge->objects.at("p/" + f_name);
      bridge->objects.erase("p/" + f_name);
    };
    base::log::LogCapture capture("warn");
    EXPECT_EQ(error_number(mv(1, f_name, 1, g_name)), c.throws ? err::eio : err::eacces);
    bridge->before_rename = nullptr;
    // A few failed statuses are asked again; a service that keeps failing them cannot vouch.
    const bool uncertain = c.moved_anyway || c.status_failures > 3;
    if (!uncertain) {
      EXPECT_EQ(bridge->status_failures_left, 0);
    }
    bridge->status_failures_left = 0;
    EXPECT_EQ(capture.contains("rename: backend outcome uncertain; writers stopped without rollback"), uncertain);
    for (const auto& e : capture.events()) {
      if (e.message != "rename: backend outcome uncertain; writers stopped without rollback") continue;
      // No hidden copy was made (none of these destinations holds a stored object): none named.
      EXPECT_EQ(e.field("hidden_key"), "none");
      EXPECT_EQ(e.field("hidden_etag"), "none");
    }
    EXPECT_EQ(key_of(f), "p/" + f_name);
    EXPECT_EQ(d.inode_table->find_child_ino(1, f_name), f);
    EXPECT_EQ(writer.record->revoked.load(), uncertain);
    EXPECT_EQ(writer.stream->abort.calls > 0, uncertain);
    if (!g) continue;
    EXPECT_EQ(d.inode_table->find_child_ino(1, g_name), *g);
    EXPECT_EQ(key_of(*g), "p/" + g_name);
    EXPECT_FALSE(dst_writer->stream->pending_delete.load());
    EXPECT_EQ(dst_writer->record->revoked.load(), uncertain);
    if (std::string_view(c.dst) == "stored") {
      // Its streams went to the hidden copy and came back; the copy is gone again.
      ASSERT_EQ(bridge->copies, copies + 1);
      ASSERT_EQ(dst_writer->stream->rebinds.size(), 2u);
      EXPECT_EQ(dst_writer->stream->rebinds.back().first, "p/" + g_name);
      for (const auto& [key, object] : bridge->objects) EXPECT_FALSE(key.starts_with("p/.fuse_hidden")) << key;
    }
  }
}

// Once the service has moved the object the rename is committed here too; a handle whose stream
// cannot follow is stopped, and its error is the answer.
TEST_F(RenameOpFixture, OnceMovedOnTheServiceAFailedMigrationIsCommittedAndAnswered) {
  const auto f = child(1, "f", kind::file);
  auto writer = testing::open_writer(d, f);
  writer.stream->rebind_result =
      std::unexpected(bridge::StreamError::client("cannot rebind a write stream with a pending writeback close"));
  // A write entity that only a metadata session holds, no open handle: stopped all the same.
  auto meta_entity = InodeWriteEntity::create(inode(f)->current_key(), std::make_shared<testing::FakeRwStream>(),
                                              inode(f)->write_entities.get(), d.bridge->runtime());
  register_write_entity(*inode(f), meta_entity);
  auto meta_session = attach_write_session(meta_entity, false).value();
  base::log::LogCapture capture("warn");
  const auto renamed = mv(1, "f", 1, "g");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(),
            FsError::internal("NC client error: cannot rebind a write stream with a pending writeback close"));
  EXPECT_FALSE(bridge->has("p/f"));
  EXPECT_TRUE(bridge->has("p/g"));
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "f"));
  EXPECT_TRUE(capture.contains("rename: source resource migration failed"));
  EXPECT_TRUE(capture.contains("rename: backend succeeded; committing namespace with failed FD migration"));
  EXPECT_EQ(key_of(f), "p/g");
  EXPECT_EQ(d.inode_table->find_child_ino(1, "g"), f);
  EXPECT_TRUE(writer.record->revoked);  // it may no longer commit to the old key
  EXPECT_TRUE(writer.entity->snapshot().not_writable);
  for (const auto& entity : {writer.entity, meta_entity}) {
    const auto counters = entity->snapshot();
    EXPECT_TRUE(counters.abort);
    EXPECT_TRUE(counters.stopped);
    EXPECT_TRUE(counters.not_writable);
  }
}

// A replaced destination that already owns a hidden copy cannot take the one made for this rename:
// nothing is committed, every writer of the rename is stopped and the report names the copy the
// destination owns.
TEST_F(RenameOpFixture, ADestinationThatAlreadyOwnsACopyStopsTheCommit) {
  const auto src = child(1, "src", kind::file);
  const auto dst = child(1, "dst", kind::file);
  auto writer = testing::open_writer(d, src);
  testing::open_reader(d, dst);  // so the rename makes a hidden copy of it
  ASSERT_TRUE(inode(dst)->internal_copy.set(
      std::make_shared<const HiddenCopy>(HiddenCopy{"p/.fuse_hidden-owned", "etag-owned", 0, std::nullopt})));
  base::log::LogCapture capture("warn");
  EXPECT_EQ(error_number(mv(1, "src", 1, "dst")), err::eio);
  EXPECT_TRUE(bridge->has("p/dst"));  // moved on the service
  EXPECT_FALSE(bridge->has("p/src"));
  EXPECT_EQ(key_of(src), "p/src");  // not here
  EXPECT_EQ(d.inode_table->find_child_ino(1, "src"), src);
  EXPECT_EQ(d.inode_table->find_child_ino(1, "dst"), dst);
  EXPECT_TRUE(writer.record->revoked);
  const auto events = capture.events();
  const auto report = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "rename: backend outcome uncertain; writers stopped without rollback";
  });
  ASSERT_NE(report, events.end());
  EXPECT_EQ(report->field("phase"), "local_commit");
  EXPECT_EQ(report->field("hidden_key"), "p/.fuse_hidden-owned");
  EXPECT_EQ(report->field("hidden_etag"), "etag-owned");
}

TEST_F(RenameOpFixture, CrossingRenamesDoNotDeadlock) {
  const auto a = child(1, "a", kind::directory);
  const auto b = child(1, "b", kind::directory);
  for (int i = 0; i < 20; ++i) {
    child(a, "x" + std::to_string(i), kind::file);
    child(b, "y" + std::to_string(i), kind::file);
  }
  std::vector<base::JoinHandle<Result>> tasks;
  for (int i = 0; i < 20; ++i) {
    const std::string x = "x" + std::to_string(i), y = "y" + std::to_string(i);
    tasks.push_back(base::spawn(bridge->runtime(), rename(d, hooks, RenameArgs{a, x, b, x, false, {}})));
    tasks.push_back(base::spawn(bridge->runtime(), rename(d, hooks, RenameArgs{b, y, a, y, false, {}})));
  }
  // Two folders moved into each other at once: exactly one can win; the other finds itself below
  // the winner (EINVAL) or its source gone (ENOENT).
  tasks.push_back(base::spawn(bridge->runtime(), rename(d, hooks, RenameArgs{1, "a", b, "a", false, {}})));
  tasks.push_back(base::spawn(bridge->runtime(), rename(d, hooks, RenameArgs{1, "b", a, "b", false, {}})));
  int ok = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const Result r = tasks[i].join_blocking().value();
    if (i < 40) {
      EXPECT_TRUE(r) << i << ": " << r.error().display();
    } else {
      ok += r.has_value();
      if (!r) {
        EXPECT_TRUE(error_number(r) == err::einval || error_number(r) == err::enoent) << r.error().display();
      }
    }
  }
  EXPECT_EQ(ok, 1);
}

TEST_F(RenameOpFixture, PathOperationsUnderAMovingFolderWaitForIt) {
  const auto dir = child(1, "d", kind::directory);
  child(dir, "f", kind::file);
  std::optional<base::JoinHandle<Result>> unlink_task;
  const EntryOpHooks entry_hooks;  // outlives the spawned unlink, which keeps a reference
  bridge->before_rename = [&] {
    // Runs while the folder's rename holds its barrier: the unlink must not act on the old key.
    unlink_task.emplace(base::spawn(bridge->runtime(), unlink(d, entry_hooks, {}, dir, "f", std::nullopt)));
  };
  ASSERT_TRUE(mv(1, "d", 1, "e"));
  bridge->before_rename = nullptr;
  // The unlink went on after the barrier was released and found the file at its new key.
  EXPECT_TRUE(unlink_task->join_blocking().value());
  EXPECT_FALSE(bridge->has("p/e/f"));
  EXPECT_FALSE(bridge->has("p/d/f"));
}

TEST_F(RenameOpFixture, RelinkKeepsChildTablesCountersAndTheKeyIndexInStep) {
  const auto dir = child(1, "d", kind::directory);
  const auto other = child(1, "o", kind::directory);
  const auto sub = child(dir, "s", kind::directory);
  auto generation = [&](std::uint64_t ino) { return d.inode_table->dir_record(ino)->record.generation; };
  auto subdirs = [&](std::uint64_t ino) { return d.inode_table->dir_record(ino)->record.subdir_count; };

  // Same name, same folder: re-inserted, nothing removed, one generation step.
  auto before = generation(dir);
  relink_rename_source(*d.inode_table, sub, dir, "s", "p/d/s/");
  EXPECT_EQ(d.inode_table->find_child_ino(dir, "s"), sub);
  EXPECT_EQ(generation(dir), before + 1);
  // A new name in the same folder: one record changes, one step.
  before = generation(dir);
  relink_rename_source(*d.inode_table, sub, dir, "t", "p/d/t/");
  EXPECT_EQ(generation(dir), before + 1);
  EXPECT_FALSE(d.inode_table->find_child_ino(dir, "s"));
  EXPECT_EQ(subdirs(dir), 1u);
  // To another folder: the counters move, the directory's key is indexed.
  relink_rename_source(*d.inode_table, sub, other, "t", "p/o/t/");
  EXPECT_EQ(subdirs(dir), 0u);
  EXPECT_EQ(subdirs(other), 1u);
  EXPECT_EQ(d.inode_table->key_index_get("p/o/t/"), sub);
  EXPECT_EQ(d.inode_table->find_inode(sub)->parent_ino(), other);
  // The old name taken by another inode meanwhile stays with it.
  const auto taker = child(other, "u", kind::file);
  relink_rename_source(*d.inode_table, taker, dir, "u", "p/d/u");
  const auto newcomer = child(other, "u", kind::file);
  relink_rename_source(*d.inode_table, taker, 1, "u2", "p/u2");
  EXPECT_EQ(d.inode_table->find_child_ino(other, "u"), newcomer);
  // An evicted inode changes nothing.
  relink_rename_source(*d.inode_table, 424242, dir, "ghost", "p/d/ghost");
  EXPECT_FALSE(d.inode_table->find_child_ino(dir, "ghost"));
}

}  // namespace
}  // namespace qoz::fs
