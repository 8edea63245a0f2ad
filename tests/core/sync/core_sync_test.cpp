#include "core/sync/core_sync.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/lookup/core_getattr.hpp"
#include "tests/core/support/read_write_entries.hpp"
#include "core/sync/failed_commit_recovery.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/sync/materialize_before_rename.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/inode_table/write_session.hpp"
#include "tests/core/support/fake_bridge.hpp"
#include "tests/core/support/core_op_fixture.hpp"
#include "tests/core/support/core_teardown.hpp"
#include "tests/core/support/fake_streams.hpp"
#include "tests/core/support/open_handles.hpp"

namespace qoz::fs {
namespace {

struct SyncFixture : ::testing::Test {
  std::shared_ptr<testing::FakeBridge> bridge = std::make_shared<testing::FakeBridge>("sync");
  FuseDispatcher d = new_fuse_dispatcher(FuseConfig{}, bridge, 2);
  std::uint64_t ino = 0;

  void SetUp() override { ino = child("f"); }
  ~SyncFixture() override {
    testing::tear_down_core(d, [this] { bridge->runtime_.shutdown(); });
  }

  std::uint64_t child(std::string_view name) {
    ChildObservation obs;
    obs.mode = ObservationMode::Local;
    obs.query_epoch = current_publish_epoch();
    return materialize_child_entry(*d.inode_table, kRootIno, name, obs, {}).value().ino;
  }

  // A registered handle of `kind` on `on`, with `writes` accepted and not yet flushed.
  std::pair<std::uint64_t, HandleRecordRef> add(HandleKind kind, std::uint64_t on, std::uint64_t writes,
                                                std::shared_ptr<bridge::WriteStream> stream = nullptr,
                                                std::shared_ptr<InodeWriteSession> session = nullptr) {
    auto r = std::make_shared<HandleRecord>();
    r->resource.kind = kind;
    r->resource.key = std::make_shared<KeyCell>("f");
    r->resource.write_stream = std::move(stream);
    r->resource.session = std::move(session);
    r->ino = on;
    r->write_generation = writes;
    r->dirty = writes > 0;
    d.inode_table->find_inode(on)->open_count.fetch_add(1);
    const auto fh = insert_handle(d.handle_table->try_reserve_handle_slot().value(), r);
    return {fh, r};
  }

  WriteEntityRef entity(std::shared_ptr<bridge::RandomReadWriteStream> stream) {
    auto inode = d.inode_table->find_inode(ino);
    auto registry = inode->write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
    auto made = InodeWriteEntity::create(make_text("f"), std::move(stream), registry, bridge->runtime());
    register_write_entity(*inode, made);
    return made;
  }
};

TEST_F(SyncFixture, FlushPersistsOnlyWhatIsUnpersistedAndReportsFailures) {
  auto stream = std::make_shared<testing::FakeWriteStream>();
  stream->flush.flushed = {std::string("etag-7"), 7};
  auto [fh, record] = add(HandleKind::SeqWrite, ino, 3, stream);

  stream->flush.op.result = std::unexpected(std::string("upload failed: 503"));
  base::log::LogCapture capture("warn");
  EXPECT_EQ(flush(d, ino, fh).error().number(), err::eio);
  EXPECT_TRUE(capture.contains("write flush failed"));
  EXPECT_TRUE(record->dirty);  // the writes are still owed to the service

  stream->flush.op.result = {};
  ASSERT_TRUE(flush(d, ino, fh));
  EXPECT_FALSE(record->dirty);
  EXPECT_EQ(record->flushed_generation, 3u);
  const auto inode = d.inode_table->find_inode(ino);
  EXPECT_EQ(inode->state.etag, "etag-7");
  EXPECT_EQ(inode->content_state.load(), content::settled);

  ASSERT_TRUE(flush(d, ino, fh));  // nothing new: no request
  EXPECT_EQ(stream->flush.op.calls, 2);

  // Bad handles are refused; readers have nothing to flush.
  EXPECT_EQ(flush(d, ino, 9999).error().number(), err::ebadf);
  EXPECT_EQ(flush(d, child("g"), fh).error().number(), err::ebadf);
  auto [reader, unused] = add(HandleKind::Reader, ino, 0);
  EXPECT_TRUE(flush(d, ino, reader));
}

// Why the service refused the data reaches the caller as the error number it maps to, for both
// kinds of writer.
TEST_F(SyncFixture, FlushFailuresKeepTheirErrorNumbers) {
  bridge::StreamError denied;
  denied.kind = bridge::StreamError::Kind::server;
  denied.status_code = 403;
  denied.message = "AccessDenied";
  denied.error = FsError::errno_value(err::eacces);
  for (const bool random : {false, true}) {
    SCOPED_TRACE(random ? "random writer" : "sequential writer");
    const auto on = child(random ? "r" : "s");
    std::uint64_t fh = 0;
    testing::ScriptedFlush* script = nullptr;
    auto seq = std::make_shared<testing::FakeWriteStream>();
    auto rw = std::make_shared<testing::FakeRwStream>();
    if (random) {
      auto inode = d.inode_table->find_inode(on);
      auto registry = inode->write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
      auto made = InodeWriteEntity::create(make_text(random ? "r" : "s"), rw, registry, bridge->runtime());
      register_write_entity(*inode, made);
      fh = add(HandleKind::RandomWrite, on, 1, nullptr, attach_write_session(made, true).value()).first;
      script = &rw->flush;
    } else {
      fh = add(HandleKind::SeqWrite, on, 1, seq).first;
      script = &seq->flush;
    }
    script->op.result = std::unexpected(std::string("denied"));
    script->error = denied;
    EXPECT_EQ(flush(d, on, fh).error(), FsError::errno_value(err::eacces));
  }
}

// A random writer closed with writes no flush stored: its release stores them first (so that the
// close answers for them), unless the handle was revoked; a refused store is the release's error.
TEST_F(SyncFixture, ReleaseStoresWhatNoFlushStored) {
  struct Case {
    const char* name;
    bool revoked;
    bool flush_fails;
    int flushes;
    std::optional<FsError> error;
  };
  const Case cases[] = {
      {"stored", false, false, 1, std::nullopt},
      {"revoked", true, false, 0, FsError::errno_value(err::eio)},
      {"store refused", false, true, 1, FsError::errno_value(err::eacces)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<testing::FakeRwStream>();
    stream->flush.flushed = {std::string("etag-fallback"), 0};
    if (c.flush_fails) {
      stream->flush.op.result = std::unexpected(std::string("denied"));
      bridge::StreamError denied;
      denied.kind = bridge::StreamError::Kind::server;
      denied.status_code = 403;
      denied.error = FsError::errno_value(err::eacces);
      stream->flush.error = denied;
    }
    auto shared = entity(stream);
    auto keeper = attach_write_session(shared, false).value();  // another holder keeps the stream open
    auto [fh, record] = add(HandleKind::RandomWrite, ino, 2, nullptr, attach_write_session(shared, true).value());
    record->revoked = c.revoked;
    base::log::LogCapture capture("debug");
    auto released = release(d, ino, fh);
    EXPECT_EQ(stream->flush.op.calls, c.flushes);
    if (c.error) {
      EXPECT_EQ(released.error(), *c.error);
    } else {
      ASSERT_TRUE(released);
      EXPECT_EQ(d.inode_table->find_inode(ino)->state.etag, "etag-fallback");
    }
    EXPECT_EQ(capture.contains("release: skipping fallback flush — handle revoked or inode unlinked"), c.revoked);
    EXPECT_EQ(stream->close.calls, 0);  // the other holder still has it
    (void)abort_random_write_blocking(*keeper, true, bridge->runtime(), std::nullopt);
  }
}

// The last session of a random writer commits its writes with the close that ends the stream:
// no flush goes first, and a close that fails is the release's error.
TEST_F(SyncFixture, TheLastRandomWriterCommitsWithItsClose) {
  for (const bool close_fails : {false, true}) {
    SCOPED_TRACE(close_fails ? "close fails" : "close succeeds");
    auto stream = std::make_shared<testing::FakeRwStream>();
    if (close_fails) stream->close.result = std::unexpected(std::string("upload failed"));
    auto shared = entity(stream);
    auto [fh, unused] = add(HandleKind::RandomWrite, ino, 2, nullptr, attach_write_session(shared, true).value());
    auto released = release(d, ino, fh);
    EXPECT_EQ(stream->flush.op.calls, 0);
    EXPECT_EQ(stream->close.calls, 1);
    EXPECT_EQ(released.has_value(), !close_fails);
  }
}

TEST_F(SyncFixture, ReleaseCommitsSequentialWritesAndReportsEveryLoss) {
  struct Case {
    const char* name;
    bool close_fails;
    bool revoked;
    std::uint64_t writes;
    bool ok;
    int closes, aborts;
  };
  const Case cases[] = {
      {"commit", false, false, 2, true, 1, 0},
      {"commit fails", true, false, 2, false, 1, 0},
      {"revoked with writes", false, true, 2, false, 0, 1},
      {"revoked clean", false, true, 0, true, 0, 1},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<testing::FakeWriteStream>();
    if (c.close_fails) stream->close.result = std::unexpected(std::string("commit failed"));
    auto [fh, record] = add(HandleKind::SeqWrite, ino, c.writes, stream);
    record->revoked = c.revoked;
    const auto open_before = d.inode_table->find_inode(ino)->open_count.load();
    base::log::LogCapture capture("error");
    EXPECT_EQ(release(d, ino, fh).has_value(), c.ok) << c.name;
    EXPECT_EQ(stream->close.calls, c.closes) << c.name;
    EXPECT_EQ(stream->abort.calls, c.aborts) << c.name;
    EXPECT_EQ(capture.events().empty(), c.ok) << c.name;  // a loss is never silent
    EXPECT_FALSE(d.handle_table->lookup_handle(fh)) << c.name;
    EXPECT_EQ(d.inode_table->find_inode(ino)->open_count, open_before - 1) << c.name;
    EXPECT_TRUE(release(d, ino, fh)) << c.name;  // a repeated release has nothing left to end
  }
}

TEST_F(SyncFixture, LastRandomWriterCommitsTheEntity) {
  auto stream = std::make_shared<testing::FakeRwStream>();
  auto shared = entity(stream);
  auto [first, r1] = add(HandleKind::RandomWrite, ino, 1, nullptr, attach_write_session(shared, true).value());
  auto [second, r2] = add(HandleKind::RandomWrite, ino, 1, nullptr, attach_write_session(shared, true).value());

  // A flush persists the entity's staged changes without ending it.
  ASSERT_TRUE(flush(d, ino, first));
  EXPECT_EQ(stream->flush.op.calls, 1);

  ASSERT_TRUE(release(d, ino, first));
  EXPECT_EQ(stream->close.calls, 0);  // the other session still writes
  stream->close.result = std::unexpected(std::string("commit failed"));
  EXPECT_EQ(release(d, ino, second).error().number(), err::eio);
  EXPECT_EQ(stream->close.calls, 1);
}

TEST_F(SyncFixture, RenameMaterialisationFlushesThroughTheHandleFlush) {
  auto stream = std::make_shared<testing::FakeRwStream>();
  stream->flush.flushed = {std::string("etag-r"), 0};
  auto shared = entity(stream);
  auto [fh, record] = add(HandleKind::RandomWrite, ino, 2, nullptr, attach_write_session(shared, true).value());
  RenameMaterializeHooks hooks;
  install_rename_flush_hook(d, hooks);

  stream->flush.op.result = std::unexpected(std::string("boom"));
  EXPECT_EQ(bridge->runtime_.block_on(materialize_before_rename(d, hooks, ino)).value().error(),
            FsError::errno_value(err::eio));
  EXPECT_TRUE(record->dirty);

  stream->flush.op.result = {};
  ASSERT_TRUE(bridge->runtime_.block_on(materialize_before_rename(d, hooks, ino)).value());
  EXPECT_EQ(d.inode_table->find_inode(ino)->state.etag, "etag-r");
  EXPECT_FALSE(record->dirty);
  EXPECT_EQ(stream->flush.op.calls, 2);
  ASSERT_TRUE(release(d, ino, fh));
}

// The last writer's commit fails: the file follows what the service still holds, not the size
// of the writes that were lost with the handle, so its next reader can read it.
struct FailedCommitFixture : testing::CoreOpFixture {};

TEST_F(FailedCommitFixture, TheFileFollowsItsStoredObjectAgain) {
  const auto ino = child(1, "f", kind::file);
  bridge->objects.at("p/f").content = "hello";
  const std::string stored_etag = bridge->objects.at("p/f").etag;
  auto writer = testing::open_writer(d, ino);
  const auto inode = d.inode_table->find_inode(ino);
  {
    auto change = begin_local_change(inode);
    ASSERT_TRUE(apply_kind_update(inode, update::LocalReplace{std::nullopt, 100, kUnsetMtime}));
  }
  ASSERT_EQ(cached_attrs(*inode).size, 100u);

  writer.stream->close.result = std::unexpected(std::string("commit failed"));
  EXPECT_EQ(release(d, ino, writer.fh).error().number(), err::eio);
  const auto attrs = cached_attrs(*inode);
  EXPECT_EQ(attrs.size, 5u);
  EXPECT_EQ(attrs.etag, stored_etag);
}

// The same when another handle keeps the file open past the failed commit, or when the service
// cannot be asked at that moment: the file follows its stored object at its last close, or at the
// next access once the service answers, never keeping the lost writes' size for good.
TEST_F(FailedCommitFixture, TheFileFollowsItsStoredObjectOnceTheServiceAnswersAndNoHandleIsOpen) {
  struct Case {
    const char* name;
    bool reader_open;    // a reader stays open past the writer's failed release
    bool service_fails;  // status queries fail until the file's next getattr
    bool session_reader = false;  // the last session, whose end commits, is a reader's
  } cases[] = {{"a", true, false}, {"b", false, true}, {"c", true, true}, {"d", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ino = child(1, c.name, kind::file);
    bridge->objects.at(std::string("p/") + c.name).content = "hello";
    auto writer = testing::open_writer(d, ino);
    if (c.session_reader) writer.record->resource.kind = HandleKind::SessionReader;
    const auto inode = d.inode_table->find_inode(ino);
    {
      auto change = begin_local_change(inode);
      ASSERT_TRUE(apply_kind_update(inode, update::LocalReplace{std::nullopt, 100, kUnsetMtime}));
    }
    std::optional<std::uint64_t> reader;
    if (c.reader_open) reader = testing::open_reader(d, ino).first;
    if (c.service_fails) bridge->lookup_error = FsError::errno_value(err::eio);

    writer.stream->close.result = std::unexpected(std::string("commit failed"));
    EXPECT_EQ(release(d, ino, writer.fh).error().number(), err::eio);
    if (c.session_reader) {
      EXPECT_EQ(cached_attrs(*inode).size, 5u);
      continue;
    }
    EXPECT_EQ(cached_attrs(*inode).size, 100u) << "not while the service or another handle holds it back";
    if (reader) {
      EXPECT_TRUE(release(d, ino, *reader));
      EXPECT_EQ(cached_attrs(*inode).size, c.service_fails ? 100u : 5u);
    }
    bridge->lookup_error.reset();
    (void)getattr(d, ino);  // settles first (the fake's own answer to it carries no query epoch)
    EXPECT_EQ(cached_attrs(*inode).size, 5u);
    EXPECT_EQ(cached_attrs(*inode).etag, bridge->objects.at(std::string("p/") + c.name).etag);
  }
}

// The file's write stream failed its commit (a flush, or the last writer's close) while another
// handle of its session stays open: that handle did nothing wrong and reads what the service
// stores instead of EIO from the dead stream; a file never stored reads as empty.
TEST_F(FailedCommitFixture, OtherHandlesReadTheStoredObjectAfterAFailedCommit) {
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored);
    const std::string name = stored ? "kept" : "fresh";
    const auto ino = stored ? child(1, name, kind::file) : local_file(1, name);
    if (stored) bridge->objects.at("p/" + name).content = "stored";
    auto writer = testing::open_writer(d, ino);
    auto second = std::make_shared<HandleRecord>();  // a second session of the same write entity
    second->resource.kind = HandleKind::SessionReader;
    second->resource.session = attach_write_session(writer.entity, false).value();
    const auto other_fh = testing::register_open(d, ino, second);
    writer.stream->content.bytes = "pending writes";
    writer.record->write_generation = 1;
    writer.record->dirty = true;
    auto read_text = [&](std::uint64_t fh) {
      std::string out(32, '\0');
      auto n = fs::read(d, ino, fh, 0, std::as_writable_bytes(std::span(out.data(), out.size())));
      if (!n) return "<" + n.error().display() + ">";
      out.resize(*n);
      return out;
    };
    ASSERT_EQ(read_text(other_fh), "pending writes");

    writer.stream->flush.op.result = std::unexpected(std::string("upload failed: 503"));
    EXPECT_EQ(flush(d, ino, writer.fh).error().number(), err::eio);
    writer.stream->content.fail_next = bridge::StreamError::client("invalid write stream status");
    EXPECT_EQ(read_text(other_fh), stored ? "stored" : "");
    writer.stream->content.fail_next = bridge::StreamError::client("invalid write stream status");
    EXPECT_EQ(read_text(other_fh), stored ? "stored" : "");  // from the stream it kept

    writer.stream->close.result = std::unexpected(std::string("commit failed"));
    (void)release(d, ino, writer.fh);
    (void)release(d, ino, other_fh);
  }
}

// What an earlier failed commit left owed can outlive its session: the last close could not ask
// the service (or the file was opened again meanwhile). A writer opened since has a sound stream
// holding writes the service has not seen; when one of its reads fails, the read answers that
// error, never the stored object, which is shorter (or missing) and would read as end of file.
TEST_F(FailedCommitFixture, AWriterOpenedAfterAFailedCommitIsNotReadFromTheStoredObject) {
  const auto ino = child(1, "f", kind::file);
  bridge->objects.at("p/f").content = "hello";
  auto lost = testing::open_writer(d, ino);
  lost.stream->close.result = std::unexpected(std::string("commit failed"));
  bridge->lookup_error = FsError::errno_value(err::eio);
  EXPECT_EQ(release(d, ino, lost.fh).error().number(), err::eio);
  ASSERT_NE(d.inode_table->find_inode(ino)->commit_recovery.load(), 0) << "the refetch stays owed";

  auto writer = testing::open_writer(d, ino);
  bridge->lookup_error.reset();
  writer.stream->content.bytes = "hello and the writes of the new handle";
  writer.record->write_generation = 1;
  writer.record->dirty = true;
  auto read_text = [&] {
    std::string out(64, '\0');
    auto n = fs::read(d, ino, writer.fh, 0, std::as_writable_bytes(std::span(out.data(), out.size())));
    if (!n) return std::string("<error>");
    out.resize(*n);
    return out;
  };
  writer.stream->content.fail_next = bridge::StreamError::client("ranged read failed: 500");
  EXPECT_EQ(read_text(), "<error>");
  EXPECT_EQ(read_text(), "hello and the writes of the new handle");
  EXPECT_FALSE(writer.record->read_stream()) << "no stream on the stored object kept";

  ASSERT_TRUE(flush(d, ino, writer.fh));
  EXPECT_EQ(d.inode_table->find_inode(ino)->commit_recovery.load(), 0);
  EXPECT_TRUE(release(d, ino, writer.fh));
}

// A file created here whose first commit failed never reached the service: its name goes, also
// when a reader opened it before the writer's release came; then at that reader's close. The
// failing writer need not be the handle that created the file.
TEST_F(FailedCommitFixture, ANeverStoredFileLosesItsNameAtItsLastClose) {
  const auto ino = local_file(1, "fresh");
  auto writer = testing::open_writer(d, ino);
  auto [reader, record] = testing::open_reader(d, ino);
  writer.stream->close.result = std::unexpected(std::string("commit failed"));
  EXPECT_EQ(release(d, ino, writer.fh).error().number(), err::eio);
  EXPECT_EQ(find_child_ino(*d.inode_table, 1, "fresh").ino, ino) << "kept while the reader has it open";

  EXPECT_TRUE(release(d, ino, reader));
  EXPECT_FALSE(find_child_ino(*d.inode_table, 1, "fresh").ino);
  auto inode = d.inode_table->find_inode(ino);
  EXPECT_TRUE(inode->detached());
  // Retired as a failed first commit retires a name: what the kernel still holds of it is refused.
  EXPECT_TRUE(inode->unlinked());
  EXPECT_TRUE(retired_after_failed_first_commit(*inode));
  EXPECT_EQ(reject_retired_inode(d, ino).error(), FsError::errno_value(err::eio));
}

// A file unlinked while open that no hidden copy stands for (it was never stored): closing it
// must not store its writes, which would bring the name back.
TEST_F(FailedCommitFixture, FlushOfAnUnlinkedFileNeverStoredStoresNothing) {
  const auto ino = local_file(1, "fresh");
  auto writer = testing::open_writer(d, ino);
  writer.record->write_generation = 1;
  writer.record->dirty = true;
  const auto inode = d.inode_table->find_inode(ino);
  inode->fill_unlink_record(1);
  inode->unlink_mark.store(1);

  ASSERT_TRUE(flush(d, ino, writer.fh));
  EXPECT_EQ(writer.stream->flush.op.calls, 0);
  EXPECT_FALSE(writer.record->dirty);
  EXPECT_FALSE(bridge->has("p/fresh"));
}

}  // namespace
}  // namespace qoz::fs
