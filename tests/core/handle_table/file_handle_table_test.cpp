#include "core/handle_table/file_handle_table.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "base/virtual_clock.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs {
namespace {

using namespace testing;

HandleRecordRef record_of(HandleKind kind, std::uint64_t ino) {
  auto record = std::make_shared<HandleRecord>();
  record->resource.kind = kind;
  record->ino = ino;
  return record;
}

std::uint64_t add(const std::shared_ptr<FileHandleTable>& table, HandleRecordRef record) {
  auto reservation = table->try_reserve_handle_slot();
  EXPECT_TRUE(reservation);
  return insert_handle(std::move(*reservation), std::move(record));
}

TEST(FileHandleTable, AdmissionLimitsAndClosing) {
  auto table = FileHandleTable::create(2);
  const auto a = add(table, record_of(HandleKind::Reader, 7));
  const auto b = add(table, record_of(HandleKind::Reader, 7));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(table->try_reserve_handle_slot().error(), err::emfile);
  ASSERT_TRUE(table->remove_handle(a));
  EXPECT_FALSE(table->remove_handle(a));  // twice: counted once
  EXPECT_EQ(table->open_count(), 1u);
  { auto unused = table->try_reserve_handle_slot().value(); }  // dropped: slot comes back
  EXPECT_EQ(add(table, record_of(HandleKind::Reader, 8)), 3u);  // numbers are never reused
  table->close();
  auto unlimited = FileHandleTable::create(0);
  for (int i = 0; i < 100; ++i) add(unlimited, record_of(HandleKind::Reader, 1));
  EXPECT_EQ(unlimited->open_count(), 100u);
  unlimited->close();
  EXPECT_EQ(unlimited->try_reserve_handle_slot().error(), err::eintr);
  EXPECT_EQ(unlimited->open_count(), 100u);
}

TEST(FileHandleTable, PerInodeQueries) {
  auto table = FileHandleTable::create(0);
  auto writer = record_of(HandleKind::SeqWrite, 9);
  writer->write_generation = 3;
  writer->flushed_generation = 2;
  auto reader = record_of(HandleKind::Reader, 9);
  reader->write_generation = 5;
  const auto w = add(table, writer);
  const auto r = add(table, reader);
  EXPECT_TRUE(table->inode_has_dirty_writer(9));
  writer->flushed_generation = 3;
  EXPECT_FALSE(table->inode_has_dirty_writer(9));  // the reader's counters do not count
  EXPECT_TRUE(table->inode_has_writer_handle(9));
  EXPECT_TRUE(table->inode_has_seq_write_handle(9));
  EXPECT_EQ(table->reader_handles_of_inode(9), std::vector<std::uint64_t>{r});
  EXPECT_EQ(table->handles_for_inode(9), (std::vector<std::uint64_t>{w, r}));
  table->revoke_inode_handles(9);
  EXPECT_TRUE(writer->revoked.load());
  EXPECT_FALSE(reader->revoked.load());
  table->remove_handle_owner(9, 12345);  // not an owner of 9: nothing changes
  table->remove_handle_owner(8, w);      // an owner, but of another inode
  EXPECT_EQ(table->handles_for_inode(9), (std::vector<std::uint64_t>{w, r}));
  table->remove_handle(w);
  table->remove_handle(r);
  EXPECT_TRUE(table->handles_for_inode(9).empty());
  EXPECT_EQ(table->open_handle_count(9), 0u);
}

TEST(FileHandleTable, RevokedWriteSessionIsNoLongerLive) {
  auto table = FileHandleTable::create(0);
  auto inode = std::make_shared<Inode>(5, InodeLocation{make_text("k"), make_text("k"), 1}, kind::file, AttrSnapshot{});
  auto registry = inode->write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
  auto entity = InodeWriteEntity::create(make_text("k"), std::make_shared<FakeRwStream>(), registry, std::nullopt);
  register_write_entity(*inode, entity);
  auto writer = record_of(HandleKind::RandomWrite, 5);
  writer->resource.session = attach_write_session(entity, true).value();
  add(table, writer);
  ASSERT_EQ(find_session_for_key(*inode, "k"), entity);

  table->revoke_inode_handles(5);
  EXPECT_TRUE(writer->revoked.load());
  // Neither a metadata change nor an unlink nor a later open takes it for a live session.
  EXPECT_FALSE(find_session_for_key(*inode, "k"));
  EXPECT_FALSE(find_active_write_entity(*inode, "k"));
  EXPECT_FALSE(attach_write_session(entity, false));
  writer->resource.session->take_release();
}

struct DrainFixture : ::testing::Test {
  base::Runtime runtime{{.worker_threads = 2, .name = "drain"}};
  std::shared_ptr<FileHandleTable> table = FileHandleTable::create(0);

  HandleRecordRef seq_writer(std::shared_ptr<FakeWriteStream> stream, bool revoked = false) {
    auto r = record_of(HandleKind::SeqWrite, 3);
    r->resource.key = std::make_shared<KeyCell>("a/w");
    r->resource.write_stream = std::move(stream);
    r->revoked = revoked;
    return r;
  }
  HandleRecordRef session_handle(HandleKind kind, const WriteEntityRef& entity, bool revoked = false) {
    auto r = record_of(kind, 4);
    r->resource.session = attach_write_session(entity, kind == HandleKind::RandomWrite).value();
    r->revoked = revoked;
    return r;
  }
  DrainSummary drain() { return shutdown_drain(*table, runtime.executor(), {}); }
};

TEST_F(DrainFixture, EmptyTable) { EXPECT_EQ(drain(), (DrainSummary{0, 0, 0})); }

TEST_F(DrainFixture, SequentialWritersCommitUnlessRevoked) {
  auto committed = std::make_shared<FakeWriteStream>();
  auto revoked = std::make_shared<FakeWriteStream>();
  add(table, seq_writer(committed));
  add(table, seq_writer(revoked, true));
  EXPECT_EQ(drain(), (DrainSummary{1, 0, 1}));
  EXPECT_EQ(committed->close.calls.load(), 1);
  EXPECT_EQ(revoked->close.calls.load(), 0);
  EXPECT_EQ(revoked->abort.calls.load(), 1);
  EXPECT_EQ(revoked->abort_reason, "user abort");
  EXPECT_EQ(table->open_count(), 0u);
}

TEST_F(DrainFixture, FailedSequentialCloseIsAbortedAndCountedFailed) {
  base::log::LogCapture capture("warn");
  auto stream = std::make_shared<FakeWriteStream>();
  stream->close.result = std::unexpected(std::string("QozError { code: 500 }"));
  const auto fh = add(table, seq_writer(stream));
  EXPECT_EQ(drain(), (DrainSummary{0, 1, 0}));
  EXPECT_EQ(stream->abort.calls.load(), 1);
  ASSERT_EQ(capture.count("shutdown: sequential write close failed"), 1u);
  auto e = capture.events().front();
  EXPECT_EQ(e.field("fh"), std::to_string(fh));
  EXPECT_EQ(e.field("error"), "stream close failed for key=a/w: op=close error=QozError { code: 500 }");
}

TEST_F(DrainFixture, OneSessionIsFinishedOnceAndClassified) {
  struct Case {
    std::vector<std::pair<HandleKind, bool>> handles;  // kind, revoked
    DrainSummary want;
    int closes, aborts;
  } cases[] = {
      {{{HandleKind::RandomWrite, false}, {HandleKind::RandomWrite, false}, {HandleKind::SessionReader, false}},
       {1, 0, 0}, 1, 0},
      {{{HandleKind::SessionReader, false}}, {0, 0, 1}, 1, 0},
      {{{HandleKind::RandomWrite, false}, {HandleKind::RandomWrite, true}}, {0, 0, 1}, 0, 1},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<FakeRwStream>();
    auto entity = InodeWriteEntity::create(make_text("a/r"), stream, {}, runtime.executor());
    for (auto [kind, revoked] : c.handles) add(table, session_handle(kind, entity, revoked));
    EXPECT_EQ(drain(), c.want);
    EXPECT_EQ(stream->close.calls.load(), c.closes);
    EXPECT_EQ(stream->abort.calls.load(), c.aborts);
    EXPECT_EQ(entity->snapshot().state, entity_state::finished);
  }
}

TEST_F(DrainFixture, ReaderAndListingAreClosedAndATimedOutCloseOnlyWarns) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  base::log::LogCapture capture("warn");
  auto hung = std::make_shared<FakeReadStream>();
  hung->close.hang = true;
  auto reader = record_of(HandleKind::Reader, 5);
  reader->resource.key = std::make_shared<KeyCell>("a/r");
  reader->resource.read_stream = hung;
  const auto fh = add(table, reader);
  auto listing = std::make_shared<FakeListStream>();
  auto dir = record_of(HandleKind::Directory, 6);
  dir->resource.directory = std::make_shared<DirectoryState>();
  dir->resource.directory->key = "a/";
  dir->resource.directory->list_stream = listing;
  add(table, dir);
  auto surface_dir = record_of(HandleKind::Directory, 6);
  surface_dir->resource.directory = std::make_shared<DirectoryState>();
  surface_dir->resource.directory_form = 1;
  add(table, surface_dir);
  std::thread advancer([&] {
    ASSERT_TRUE(vclock.wait_for_sleepers(3));  // the hung close, its hard limit, the 30 s tick
    vclock.advance(std::chrono::seconds(30));
  });
  EXPECT_EQ(drain(), (DrainSummary{0, 0, 3}));
  advancer.join();
  EXPECT_EQ(listing->closes.load(), 1);
  ASSERT_EQ(capture.count("shutdown: read/directory cleanup failed"), 1u);
  for (const auto& e : capture.events()) {
    if (e.message == "shutdown: read/directory cleanup failed") {
      EXPECT_EQ(e.field("fh"), std::to_string(fh));
      EXPECT_EQ(e.field("error"), "stream close task dropped for key=a/r");
    }
  }
}

// The blocking abort from a platform thread: readers and listings keep their streams, a
// sequential writer's stream is aborted as a user abort, a write session's stream is aborted and a
// failed abort is only a warning.
TEST_F(DrainFixture, BlockingAbortEndsOnlyWhatAHandleWrites) {
  base::log::LogCapture capture("warn");
  auto read = std::make_shared<FakeReadStream>();
  auto reader = record_of(HandleKind::Reader, 5);
  reader->resource.read_stream = read;
  abort_handle_blocking(reader, runtime.executor());
  auto listing = std::make_shared<FakeListStream>();
  auto dir = record_of(HandleKind::Directory, 6);
  dir->resource.directory = std::make_shared<DirectoryState>();
  dir->resource.directory->list_stream = listing;
  abort_handle_blocking(dir, runtime.executor());
  EXPECT_EQ(read->close.calls.load(), 0);
  EXPECT_EQ(listing->closes.load(), 0);
  abort_handle_blocking(record_of(HandleKind::SeqWrite, 3), runtime.executor());  // never opened its stream

  auto written = std::make_shared<FakeWriteStream>();
  abort_handle_blocking(seq_writer(written), runtime.executor());
  EXPECT_EQ(written->abort.calls.load(), 1);
  EXPECT_EQ(written->abort_reason, "user abort");
  EXPECT_EQ(written->close.calls.load(), 0);
  EXPECT_EQ(capture.count("random-write abort failed"), 0u);

  for (const bool fails : {false, true}) {
    auto stream = std::make_shared<FakeRwStream>();
    if (fails) stream->abort.result = std::unexpected(std::string("abort refused"));
    auto entity = InodeWriteEntity::create(make_text("a/r"), stream, {}, runtime.executor());
    abort_handle_blocking(session_handle(HandleKind::RandomWrite, entity), runtime.executor());
    EXPECT_EQ(stream->abort.calls.load(), 1);
    EXPECT_EQ(stream->close.calls.load(), 0);
    EXPECT_EQ(entity->snapshot().state, entity_state::finished);
    // The session's own line (with its key) and the handle's, which carries the error alone.
    std::size_t handle_lines = 0;
    for (const auto& e : capture.events()) {
      if (e.message == "random-write abort failed" && !e.field("key")) {
        ++handle_lines;
        EXPECT_EQ(e.field("error"), "stream close failed for key=a/r: Abort: abort refused");
      }
    }
    EXPECT_EQ(handle_lines, fails ? 1u : 0u);
  }
}

TEST(Rebind, HandlesFollowTheRename) {
  base::log::LogCapture capture("warn");
  auto table = FileHandleTable::create(0);
  // A sequential writer on the old key, one on another key.
  auto seq = record_of(HandleKind::SeqWrite, 2);
  seq->resource.key = std::make_shared<KeyCell>("old");
  auto other = record_of(HandleKind::SeqWrite, 2);
  other->resource.key = std::make_shared<KeyCell>("elsewhere");
  add(table, seq);
  add(table, other);
  // A writable session with two writers and a reader.
  auto entity = InodeWriteEntity::create(make_text("old"), nullptr, {}, std::nullopt);
  for (auto kind : {HandleKind::RandomWrite, HandleKind::RandomWrite, HandleKind::SessionReader}) {
    auto r = record_of(kind, 2);
    r->resource.session = attach_write_session(entity, kind == HandleKind::RandomWrite).value();
    add(table, r);
  }
  auto [rebound, revoked] = rebind_handles_for_rename(*table, 2, "old", "new", nullptr);
  EXPECT_EQ(rebound, 2u);
  EXPECT_EQ(revoked, 1u);
  EXPECT_EQ(seq->resource.key->get(), "new");
  EXPECT_TRUE(seq->revoked.load());
  EXPECT_EQ(other->resource.key->get(), "elsewhere");
  EXPECT_FALSE(other->revoked.load());
  EXPECT_EQ(entity->key(), "new");
  EXPECT_TRUE(capture.events().empty());

  // The same handles when the session has an abort requested.
  auto table2 = FileHandleTable::create(0);
  auto aborted = InodeWriteEntity::create(make_text("old"), nullptr, {}, std::nullopt);
  std::vector<HandleRecordRef> records;
  for (auto kind : {HandleKind::RandomWrite, HandleKind::RandomWrite, HandleKind::SessionReader}) {
    auto r = record_of(kind, 2);
    r->resource.session = attach_write_session(aborted, kind == HandleKind::RandomWrite).value();
    add(table2, r);
    records.push_back(r);
  }
  release_open_guard(*aborted);
  auto [rebound2, revoked2] = rebind_handles_for_rename(*table2, 2, "old", "new", nullptr);
  EXPECT_EQ(rebound2, 0u);
  EXPECT_EQ(revoked2, 2u);
  for (auto& r : records) EXPECT_TRUE(r->revoked.load());
  EXPECT_EQ(aborted->key(), "old");
  ASSERT_EQ(capture.count("rename: resource rebind failed"), 1u);
  EXPECT_EQ(capture.events().front().field("error"), "random-write session is no longer writable");
  for (auto& r : records) r->resource.session->take_release();  // ended by the test, not dropped
}

}  // namespace
}  // namespace qoz::fs

namespace qoz::fs {
namespace {

// Reservations from several threads never exceed the limit, and every slot comes back.
TEST(FileHandleTable, ParallelAdmissionHoldsTheLimit) {
  auto table = FileHandleTable::create(8);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto reservation = table->try_reserve_handle_slot();
        if (table->open_count() > 8) over = true;
        if (!reservation) continue;
        auto record = std::make_shared<HandleRecord>();
        record->ino = static_cast<std::uint64_t>(t);
        const auto fh = insert_handle(std::move(*reservation), record);
        if (!table->handle_belongs_to(fh, static_cast<std::uint64_t>(t))) over = true;
        table->remove_handle(fh);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(table->open_count(), 0u);
  for (std::uint64_t ino = 0; ino < 4; ++ino) EXPECT_TRUE(table->handles_for_inode(ino).empty());
}

}  // namespace
}  // namespace qoz::fs
