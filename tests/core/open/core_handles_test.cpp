#include "core/open/core_handles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "tests/core/support/data_fixture.hpp"

namespace qoz::fs {
namespace {

using testing::errno_of;
namespace of = open_flags;

struct HandlesFixture : testing::DataFixture {
  std::shared_ptr<base::Semaphore> gate = std::make_shared<base::Semaphore>(1);

  LazyOpenOutcome transfer(std::uint64_t ino, std::uint64_t fh) {
    return bridge->runtime_.block_on(async_windows_lazy_open_transfer(d, EntryOpHooks{}, ino, fh, gate)).value();
  }

  // What the request surface registers for a file opened without a stream.
  std::uint64_t placeholder(std::uint64_t ino, std::int32_t flags) {
    auto record = std::make_shared<HandleRecord>();
    record->resource.kind = HandleKind::Directory;
    record->resource.directory_form = 1;
    record->ino = ino;
    record->open_flags = flags;
    auto slot = d.handle_table->try_reserve_handle_slot();
    const auto fh = insert_handle(std::move(*slot), record);
    d.inode_table->try_open_pin(ino);
    return fh;
  }
};

TEST_F(HandlesFixture, ReadersBecomeReadersOfTheWriteSession) {
  const auto ino = file(1, "f", "base");
  const auto r1 = opened(ino, of::rdonly), r2 = opened(ino, of::rdonly);
  auto no_session = bridge->runtime_.block_on(promote_readers_to_write_session(d, ino, "p/f")).value();
  EXPECT_EQ(no_session, 0u);  // nothing to attach to yet
  const auto writer = opened(ino, of::wronly);
  ASSERT_EQ(write_text(ino, writer, 0, "BASE"), 4u);

  auto promoted = bridge->runtime_.block_on(promote_readers_to_write_session(d, ino, "p/f")).value();
  EXPECT_EQ(promoted, 2u);
  for (auto fh : {r1, r2}) {
    EXPECT_EQ(d.handle_table->lookup_handle(fh)->resource.kind, HandleKind::SessionReader);
    EXPECT_EQ(read_text(ino, fh, 0, 10), "BASE");  // the unflushed write is seen
  }
  EXPECT_EQ(streams.readers[0]->close.calls.load(), 1);
  EXPECT_EQ(d.handle_table->lookup_handle(writer)->resource.kind, HandleKind::RandomWrite);
  EXPECT_FALSE(d.handle_table->inode_has_seq_write_handle(ino));
  for (auto fh : {r1, r2, writer}) ASSERT_TRUE(release(d, ino, fh));
  EXPECT_EQ(streams.content_of("p/f"), "BASE");
}

TEST_F(HandlesFixture, LazyHandleGetsItsOpenOnFirstUse) {
  const auto ino = file(1, "f", "data");
  const auto fh = placeholder(ino, of::rdonly);
  EXPECT_EQ(transfer(ino, fh).kind, LazyOpenOutcome::Kind::pass);
  auto record = d.handle_table->lookup_handle(fh);
  EXPECT_EQ(record->resource.kind, HandleKind::Reader);
  EXPECT_EQ(d.inode_table->find_inode(ino)->open_count.load(), 1u);
  EXPECT_EQ(d.handle_table->open_count(), 1u);
  EXPECT_EQ(read_text(ino, fh, 0, 10), "data");
  // A real handle passes through untouched.
  EXPECT_EQ(transfer(ino, fh).kind, LazyOpenOutcome::Kind::pass);
  EXPECT_EQ(d.handle_table->lookup_handle(fh), record);
  ASSERT_TRUE(release(d, ino, fh));

  // Write access follows the recorded flags.
  const auto w = placeholder(ino, of::wronly);
  ASSERT_EQ(transfer(ino, w).kind, LazyOpenOutcome::Kind::pass);
  EXPECT_EQ(d.handle_table->lookup_handle(w)->resource.kind, HandleKind::RandomWrite);
  ASSERT_TRUE(release(d, ino, w));

  // Only the request surface's placeholder on a file is transferred: a folder's handle stays.
  ChildObservation folder;
  folder.query_epoch = current_publish_epoch();
  folder.kind = kind::directory;
  const auto dir = materialize_child_entry(*d.inode_table, kRootIno, "dir", folder, [](std::uint64_t) { return false; })->ino;
  const auto dir_fh = placeholder(dir, of::rdonly);
  EXPECT_EQ(transfer(dir, dir_fh).kind, LazyOpenOutcome::Kind::pass);
  EXPECT_EQ(d.handle_table->lookup_handle(dir_fh)->resource.kind, HandleKind::Directory);
}

TEST_F(HandlesFixture, LazyTransferFailuresLeaveThePlaceholderOrNothing) {
  const auto ino = file(1, "f", "data");
  const auto fh = placeholder(ino, of::rdonly);
  streams.fail_next_open = FsError::errno_value(err::eacces);
  auto failed = transfer(ino, fh);
  EXPECT_EQ(failed.kind, LazyOpenOutcome::Kind::failed);
  EXPECT_EQ(failed.error, FsError::errno_value(err::eacces));
  EXPECT_EQ(d.handle_table->lookup_handle(fh)->resource.kind, HandleKind::Directory);  // retried later

  // Closed while the transfer opened the file: the fresh open is aborted and its pin released.
  streams.on_open = [&] {
    streams.on_open = nullptr;
    d.handle_table->remove_handle(fh);
  };
  EXPECT_EQ(transfer(ino, fh).kind, LazyOpenOutcome::Kind::invalid_handle);
  EXPECT_EQ(d.inode_table->find_inode(ino)->open_count.load(), 1u);  // only the placeholder's pin
  EXPECT_EQ(d.handle_table->open_count(), 0u);
  EXPECT_TRUE(d.handle_table->handles_for_inode(ino).empty());
}

// A writer holds the file open with writes not yet stored; the placeholder's deferred open joins
// that writer's session and is rolled back because the placeholder was closed meanwhile. The
// rollback gives up its own share only: the writer's close still stores what it wrote.
TEST_F(HandlesFixture, LazyRollbackLeavesTheWritersSessionToTheWriter) {
  const auto ino = file(1, "f", "base");
  const auto writer = opened(ino, of::wronly);
  ASSERT_EQ(write_text(ino, writer, 0, "NEW!"), 4u);
  const auto fh = placeholder(ino, of::wronly);

  // The writable open waits for the data lock while it holds the file's namespace lock shared,
  // which shows it is past its own checks of the placeholder; the placeholder is closed then.
  auto data_lock = d.locks->data_io_lock_entry(ino)->try_lock();
  ASSERT_TRUE(data_lock);
  auto task = bridge->runtime_.spawn(async_windows_lazy_open_transfer(d, EntryOpHooks{}, ino, fh, gate));
  auto names = d.locks->namespace_lock_entry(ino);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (names->try_write() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(names->try_write()) << "the transfer never reached the open";
  d.handle_table->remove_handle(fh);
  data_lock.reset();
  EXPECT_EQ(bridge->runtime_.block_on(task.join()).value().value().kind, LazyOpenOutcome::Kind::invalid_handle);

  const auto session = d.handle_table->lookup_handle(writer)->resource.session;
  EXPECT_EQ(session->entity()->snapshot().sessions, 1u);
  EXPECT_FALSE(session->entity()->snapshot().abort);
  ASSERT_TRUE(release(d, ino, writer));
  EXPECT_EQ(streams.content_of("p/f"), "NEW!");
}

// No writer before the placeholder's deferred open: it makes a stream of its own, and the
// placeholder is closed while it opens. A second writer joins that stream and writes before the
// rollback gives the fresh share up (the rollback waits for the inode's metadata mutex, held here
// until the writer is in). Still open at the rollback, the writer keeps a session that commits at
// its close; closing as the rollback runs (the two meet on that mutex in either order), its close
// stores what it wrote. Either way the writer's close answers success for writes that are stored.
TEST_F(HandlesFixture, LazyRollbackOfItsOwnStreamLeavesAJoinedWriterItsWrites) {
  struct Case {
    const char* name;
    bool close_with_rollback;
  };
  for (const Case& c : {Case{"writer still open at the rollback", false}, Case{"writer closing as the rollback runs", true}}) {
    SCOPED_TRACE(c.name);
    const auto ino = file(1, c.close_with_rollback ? "closing" : "open", "base");
    const std::string key = c.close_with_rollback ? "p/closing" : "p/open";
    const auto fh = placeholder(ino, of::wronly);
    auto meta = base::Mutex::try_lock_owned(d.locks->inode_meta_mutex(ino));
    ASSERT_TRUE(meta);

    // The placeholder is closed while the transfer's open holds the file's data lock, so the
    // writer below opens after that open and joins its stream.
    std::promise<void> opening;
    std::atomic<bool> fired{false};
    streams.on_open = [&] {
      if (fired.exchange(true)) return;
      d.handle_table->remove_handle(fh);
      opening.set_value();
    };
    auto task = bridge->runtime_.spawn(async_windows_lazy_open_transfer(d, EntryOpHooks{}, ino, fh, gate));
    opening.get_future().wait();
    const auto writer = opened(ino, of::wronly);
    streams.on_open = nullptr;
    const auto entity = d.handle_table->lookup_handle(writer)->resource.session->entity();
    ASSERT_EQ(entity->snapshot().sessions, 2u) << "the writer did not join the fresh stream";
    ASSERT_EQ(write_text(ino, writer, 0, "NEW!"), 4u);

    std::optional<base::JoinHandle<std::expected<void, FsError>>> closing;
    if (c.close_with_rollback) closing.emplace(bridge->runtime_.spawn(async_release(d, ino, writer)));
    meta.reset();
    EXPECT_EQ(bridge->runtime_.block_on(task.join()).value().value().kind, LazyOpenOutcome::Kind::invalid_handle);
    if (closing) {
      EXPECT_TRUE(bridge->runtime_.block_on(closing->join()).value().value());
    } else {
      EXPECT_EQ(entity->snapshot().sessions, 1u);
      EXPECT_FALSE(entity->snapshot().abort);
      EXPECT_TRUE(release(d, ino, writer));
    }
    EXPECT_EQ(entity->snapshot().state, entity_state::finished);
    EXPECT_EQ(streams.content_of(key), "NEW!");
    EXPECT_EQ(d.inode_table->find_inode(ino)->open_count.load(), 1u);  // only the placeholder's pin
    EXPECT_TRUE(d.handle_table->handles_for_inode(ino).empty());
  }
}

}  // namespace
}  // namespace qoz::fs
