#include "tests/core/support/read_write_entries.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "core/sync/deferred_delete.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "tests/core/support/data_fixture.hpp"

namespace qoz::fs {
namespace {

using testing::errno_of;
namespace of = open_flags;

struct ReadWriteFixture : testing::DataFixture {
  base::log::LogCapture capture{"debug"};
  bool logged(std::string_view message) {
    for (const auto& e : capture.with_target("qoz_fuse_lite::fuse_dispatcher::ops_file")) {
      if (e.message == message) return true;
    }
    return false;
  }
  std::expected<ReadData, FsError> read_async(std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                                              std::uint32_t size) {
    return bridge->runtime_.block_on(async_read(d, ino, fh, offset, size)).value();
  }
};

TEST_F(ReadWriteFixture, ReadsAreCutAtTheEndAndAtTheAsk) {
  const std::string content = "0123456789";
  const auto ino = file(1, "f", content);
  const auto fh = opened(ino, of::rdonly);
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    std::string expected;
  } cases[] = {{0, 10, content}, {0, 4, "0123"}, {8, 4, "89"}, {10, 4, ""}, {11, 4, ""}, {3, 0, ""}};
  for (const auto& c : cases) EXPECT_EQ(read_text(ino, fh, c.offset, c.size), c.expected) << c.offset << "+" << c.size;

  // A stream that answers more than it copied never makes a reply larger than the ask.
  streams.readers.back()->overreport = 100;
  auto data = read_async(ino, fh, 2, 3);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->length, 3u);
  EXPECT_EQ(std::move(*data).take().size(), 3u);
  EXPECT_EQ(read_text(ino, fh, 2, 3), "234");
}

// A read into a caller's destination writes only inside it, byte for byte, and lets go of its owner
// when done.
TEST_F(ReadWriteFixture, ReadIntoDestinationFillsOnlyItsWindow) {
  std::string content(5000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const auto ino = file(1, "f", content);
  const auto fh = opened(ino, of::rdonly);
  struct Case {
    std::uint64_t offset;
    std::size_t window;
    std::size_t expected;
  } cases[] = {{0, 4096, 4096}, {4095, 2, 2}, {4096, 4096, 904}, {4999, 7, 1}, {5000, 16, 0}};
  for (const auto& c : cases) {
    auto buffer = std::make_shared<std::vector<std::byte>>(c.window + 64, std::byte{0xEE});
    const std::span<std::byte> window(buffer->data() + 32, c.window);
    auto n = bridge->runtime_.block_on(async_read_into(d, ino, fh, c.offset, ReadDestination{buffer, window, nullptr})).value();
    ASSERT_TRUE(n) << c.offset;
    EXPECT_EQ(*n, c.expected) << c.offset;
    EXPECT_EQ(std::memcmp(window.data(), content.data() + c.offset, *n), 0) << c.offset;
    for (std::size_t i = 0; i < 32; ++i) {
      EXPECT_EQ((*buffer)[i], std::byte{0xEE});
      EXPECT_EQ((*buffer)[32 + c.window + i], std::byte{0xEE});
    }
    EXPECT_EQ(buffer.use_count(), 1) << "the read keeps no hold on its destination";
  }
}

// A read asked to leave the bytes where the stream holds them: a read stream answers its pieces
// (also through the refresh after a replaced object) and never writes the destination; a random
// read-write stream copies into the destination and answers no pieces. Never more than asked.
TEST_F(ReadWriteFixture, ReadHandingOverHeldBytes) {
  const auto ino = file(1, "f", "0123456789");
  const auto reader = opened(ino, of::rdonly), random = opened(ino, of::rdwr);
  const auto read_held = [&](std::uint64_t fh, std::uint64_t offset, std::size_t size) {
    auto buffer = std::make_shared<std::vector<std::byte>>(size, std::byte{0xEE});
    auto held = std::make_shared<bridge::HeldBytes>();
    auto n = bridge->runtime_.block_on(
                           async_read_into(d, ino, fh, offset, ReadDestination{buffer, std::span<std::byte>(*buffer), held}))
                 .value();
    std::string pieces, copied;
    for (const auto piece : held->pieces) pieces.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (n) copied.assign(reinterpret_cast<const char*>(buffer->data()), std::min(*n, size));
    const bool untouched = std::all_of(buffer->begin(), buffer->end(), [](std::byte b) { return b == std::byte{0xEE}; });
    return std::tuple{n ? std::optional(*n) : std::nullopt, pieces, untouched ? std::string("untouched") : copied};
  };
  using Got = std::tuple<std::optional<std::size_t>, std::string, std::string>;
  EXPECT_EQ(read_held(reader, 2, 5), (Got{5, "23456", "untouched"}));
  EXPECT_EQ(read_held(reader, 8, 5), (Got{2, "89", "untouched"}));
  EXPECT_EQ(read_held(reader, 10, 5), (Got{0, "", "untouched"}));
  streams.readers.back()->overreport = 100;
  EXPECT_EQ(read_held(reader, 2, 3), (Got{3, "234", "untouched"}));
  streams.readers.back()->overreport = 0;
  commit_object(*bridge, "p/f", "replaced", {});
  EXPECT_EQ(read_held(reader, 0, 4), (Got{4, "repl", "untouched"}));
  EXPECT_EQ(read_held(random, 1, 3), (Got{3, "", "123"}));
}

TEST_F(ReadWriteFixture, HandleAndOffsetChecks) {
  const auto ino = file(1, "f", "abc"), other = file(1, "g", "xyz");
  const auto fh = opened(ino, of::rdonly);
  EXPECT_EQ(errno_of(read_text(ino, fh, 1ULL << 63, 1)), err::efbig);
  EXPECT_TRUE(logged("read: offset exceeds i64::MAX (EFBIG)"));
  EXPECT_EQ(read_text(ino, fh, (1ULL << 63) - 1, 1), "");
  EXPECT_EQ(errno_of(read_text(ino, 9999, 0, 1)), err::ebadf);
  EXPECT_FALSE(logged("read: invalid file handle"));
  EXPECT_EQ(errno_of(read_text(other, fh, 0, 1)), err::ebadf);

  // A write-only sequential handle is not readable.
  reconfigure(sequential());
  const auto w = file(1, "w", "");
  const auto wfh = opened(w, of::wronly);
  auto refused = read_text(w, wfh, 0, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::internal("NC client error: not readable"));
}

TEST_F(ReadWriteFixture, ReplacedObjectIsReadAfterOneRefresh) {
  const auto ino = file(1, "f", "old");
  const auto fh = opened(ino, of::rdonly);
  EXPECT_EQ(read_text(ino, fh, 0, 10), "old");
  commit_object(*bridge, "p/f", "newer", {});
  EXPECT_EQ(read_text(ino, fh, 0, 10), "newer");
  EXPECT_TRUE(logged("read: etag mismatch (412) — refreshing stream with latest version"));
  EXPECT_EQ(streams.readers.size(), 2u);
  EXPECT_EQ(streams.readers[0]->close.calls.load(), 1);
  EXPECT_EQ(size_of(ino), 5u);
  EXPECT_EQ(read_text(ino, fh, 1, 10), "ewer");
  EXPECT_EQ(streams.readers.size(), 2u);  // no further refresh

  // Replaced again while the refresh opens its stream: the retry's 412 is ESTALE.
  commit_object(*bridge, "p/f", "third", {});
  streams.on_open = [&] {
    streams.on_open = nullptr;
    commit_object(*bridge, "p/f", "fourth", {});
  };
  EXPECT_EQ(errno_of(read_text(ino, fh, 0, 10)), err::estale);
  EXPECT_TRUE(logged("read: retry also failed"));
}

// The refresh records the new version with its own modification time (not the moment it was
// looked up), and logs what the service did not give as absent (no CRC-64 here), not as 0.
TEST_F(ReadWriteFixture, ARefreshRecordsTheNewVersionsOwnTimeAndLogsAbsentValuesAsAbsent) {
  const auto ino = file(1, "f", "old");
  const auto fh = opened(ino, of::rdonly);
  constexpr FileTime kStored = 130000000000000000;  // 2012-12-11
  const std::string etag = commit_object(*bridge, "p/f", "newer", {});
  {
    std::lock_guard lock(bridge->mutex);
    bridge->mtimes["p/f"] = kStored;
  }
  EXPECT_EQ(read_text(ino, fh, 0, 10), "newer");
  EXPECT_EQ(snapshot_inode_attrs(*d.inode_table->find_inode(ino), false).mtime, kStored);
  bool seen = false;
  for (const auto& e : capture.with_target("qoz_fuse_lite::fuse_dispatcher::ops_file")) {
    if (e.message != "read: refreshed metadata from HEAD") continue;
    seen = true;
    EXPECT_EQ(e.field("new_etag"), etag);
    EXPECT_EQ(e.field("new_size"), "5");
    EXPECT_EQ(e.field("new_crc64"), "none");
  }
  EXPECT_TRUE(seen);
}

// A read cancelled while its refresh waits for the HEAD unwinds as any cancelled wait does: no
// error line, no answer. Anything else escaping the HEAD is a dropped task: ERROR and EIO.
TEST_F(ReadWriteFixture, ARefreshCancelledDuringItsHeadUnwinds) {
  const auto ino = file(1, "f", "old");
  const auto fh = opened(ino, of::rdonly);
  commit_object(*bridge, "p/f", "newer", {});
  bridge->status_throws = boost::asio::error::operation_aborted;
  auto cancelled = bridge->runtime_.block_on(async_read(d, ino, fh, 0, 10));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), base::TaskError::cancelled);
  EXPECT_FALSE(logged("read: retry HEAD task dropped"));

  const auto other = file(1, "g", "old");
  const auto other_fh = opened(other, of::rdonly);
  commit_object(*bridge, "p/g", "newer", {});
  bridge->status_throws = boost::asio::error::connection_reset;
  EXPECT_EQ(errno_of(read_text(other, other_fh, 0, 10)), err::eio);
  EXPECT_TRUE(logged("read: retry HEAD task dropped"));
}

TEST_F(ReadWriteFixture, FailedRefreshLeavesNoDeadStreamBound) {
  const auto ino = file(1, "f", "old");
  const auto fh = opened(ino, of::rdonly);
  commit_object(*bridge, "p/f", "new", {});
  bridge->status_error = FsError::errno_value(err::eio);
  EXPECT_EQ(errno_of(read_text(ino, fh, 0, 10)), err::eio);
  EXPECT_TRUE(logged("read: retry HEAD failed"));
  EXPECT_EQ(d.handle_table->lookup_handle(fh)->read_stream(), nullptr);

  bridge->status_error.reset();
  EXPECT_EQ(read_text(ino, fh, 0, 10), "new");  // reopened, not the closed stream

  // The HEAD answers but the new version's stream cannot be opened: the opener's error is the
  // read's, and again no stream stays bound.
  commit_object(*bridge, "p/f", "newer", {});
  const FsError unmapped = FsError::internal("JOV instance internal key must start with space_id/");
  streams.fail_next_open = unmapped;
  auto failed = read_text(ino, fh, 0, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), unmapped);
  EXPECT_TRUE(logged("read: retry open_read_stream failed"));
  EXPECT_EQ(d.handle_table->lookup_handle(fh)->read_stream(), nullptr);
  EXPECT_EQ(read_text(ino, fh, 0, 10), "newer");

  // The object is gone: 404 on the read, ENOENT; and after a 412, a HEAD that finds nothing.
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects.erase("p/f");
  }
  EXPECT_EQ(errno_of(read_text(ino, fh, 0, 10)), err::enoent);
}

// The file "p/f" lost its name while open: its object lives on under `hidden`, the inode's key
// now, recorded as its internal copy unless `record` is false. The copy's etag.
std::string unlink_to_copy(testing::DataFixture& f, std::uint64_t ino, const std::string& hidden, bool record = true) {
  const std::string content = f.streams.content_of("p/f");
  const std::string copy_etag = testing::commit_object(*f.bridge, hidden, content, {});
  {
    std::lock_guard lock(f.bridge->mutex);
    f.bridge->objects.erase("p/f");
  }
  auto inode = f.d.inode_table->find_inode(ino);
  auto location = *inode->current_location();
  location.key = make_text(hidden);
  inode->set_location(location);
  inode->fill_unlink_record(1);
  store_delete_etag(*inode, copy_etag);
  if (record) {
    inode->internal_copy.set(std::make_shared<const InternalCopyRecord>(
        InternalCopyRecord{hidden, copy_etag, static_cast<std::int64_t>(content.size()), std::nullopt}));
  }
  return copy_etag;
}

// A reader whose stream still reads the old object moves to the internal copy: one fresh stream on
// the copy's version, kept by the handle for its later reads. A failure of that stream is not
// retried again (ESTALE); a file without a recorded copy is not helped (the read's own error).
TEST_F(ReadWriteFixture, UnlinkedOpenFileIsReadThroughItsInternalCopy) {
  const std::string hidden = "p/.fuse_hidden/f.1";
  {
    const auto ino = file(1, "f", "kept");
    const auto fh = opened(ino, of::rdonly);
    const std::string copy_etag = unlink_to_copy(*this, ino, hidden);
    const auto before = streams.readers.size();
    EXPECT_EQ(read_text(ino, fh, 0, 10), "kept");
    ASSERT_EQ(streams.readers.size(), before + 1);
    EXPECT_EQ(streams.readers.back()->key, hidden);
    EXPECT_EQ(streams.readers.back()->etag, copy_etag);
    EXPECT_EQ(read_text(ino, fh, 1, 10), "ept");
    EXPECT_EQ(streams.readers.size(), before + 1);  // the handle kept the stream on the copy
    EXPECT_EQ(streams.readers.front().use_count(), 1);  // the old stream went: only this list holds it

    testing::commit_object(*bridge, hidden, "changed by someone else", {});
    EXPECT_EQ(errno_of(read_text(ino, fh, 0, 10)), err::estale);
    EXPECT_EQ(streams.readers.size(), before + 1);
  }
  {
    const auto ino = file(1, "g", "gone");
    const auto fh = opened(ino, of::rdonly);
    // No copy recorded: "p/g" still names the file's object, which the read finds missing.
    {
      std::lock_guard lock(bridge->mutex);
      bridge->objects.erase("p/g");
    }
    d.inode_table->find_inode(ino)->fill_unlink_record(1);
    const auto before = streams.readers.size();
    EXPECT_EQ(errno_of(read_text(ino, fh, 0, 10)), err::enoent);
    EXPECT_EQ(streams.readers.size(), before);
  }
}

// A second read of the handle failing on the old object while the first opens the stream on the
// copy waits for it and reads through the stream the first stored: one stream on the copy.
TEST_F(ReadWriteFixture, ConcurrentUnlinkedReadsShareOneStreamOnTheCopy) {
  const auto ino = file(1, "f", "kept");
  const auto fh = opened(ino, of::rdonly);
  unlink_to_copy(*this, ino, "p/.fuse_hidden/f.1");
  const auto before = streams.readers.size();
  std::optional<base::JoinHandle<std::expected<ReadData, FsError>>> second;
  streams.on_open = [&] {
    if (!second) second.emplace(bridge->runtime_.spawn(async_read(d, ino, fh, 1, 10)));
  };
  EXPECT_EQ(read_text(ino, fh, 0, 10), "kept");
  ASSERT_TRUE(second);
  auto joined = bridge->runtime_.block_on(second->join()).value();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().display();
  const auto bytes = std::move(**joined).take();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "ept");
  EXPECT_EQ(streams.readers.size(), before + 1);
}

// A read that took the handle's stream before another read of the handle moved it to the copy
// still reads that stream: the move lets the old stream go without closing it under the read, and
// the read's own 404 brings it to the stream the first read stored.
TEST_F(ReadWriteFixture, AReadHoldingTheOldStreamFollowsTheOtherReadToTheCopy) {
  const auto ino = file(1, "f", "kept");
  const auto fh = opened(ino, of::rdonly);
  unlink_to_copy(*this, ino, "p/.fuse_hidden/f.1");
  const auto old_stream = streams.readers.back();
  old_stream->park = std::make_shared<base::Notify>();
  old_stream->parked = std::make_shared<base::Notify>();
  const auto park = old_stream->park;
  auto parked = old_stream->parked->notified();
  auto second = bridge->runtime_.spawn(async_read(d, ino, fh, 1, 10));
  bridge->runtime_.block_on(std::move(parked)).value();  // the second read is inside the old stream

  EXPECT_EQ(read_text(ino, fh, 0, 10), "kept");
  const auto copy_stream = d.handle_table->lookup_handle(fh)->read_stream();
  ASSERT_NE(copy_stream, old_stream);
  park->notify_one();
  auto joined = bridge->runtime_.block_on(second.join()).value();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().display();
  const auto bytes = std::move(**joined).take();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "ept");
  EXPECT_EQ(d.handle_table->lookup_handle(fh)->read_stream(), copy_stream);  // reused, not opened again
  EXPECT_FALSE(old_stream->closed.load());
}

// A reader whose key moved to the copy at the unlink and that reopened there carries the version
// the inode knows, the old object's, which the copy refuses: it is not a stream of the recovery, so
// the read goes on to a stream on the copy's own version and reads the file.
TEST_F(ReadWriteFixture, AReaderReopenedOnTheCopysKeyReadsTheCopy) {
  const auto ino = file(1, "f", "kept");
  const auto fh = opened(ino, of::rdonly);
  const std::string hidden = "p/.fuse_hidden/f.1";
  const std::string copy_etag = unlink_to_copy(*this, ino, hidden);
  {
    auto record = d.handle_table->lookup_handle(fh);
    record->resource.key->set(hidden);  // as the unlink rebinds it
    ASSERT_TRUE(record->replace_read_stream_if(record->read_stream(), nullptr, {}));  // a failed refresh left none
  }
  const auto before = streams.readers.size();
  EXPECT_EQ(read_text(ino, fh, 0, 10), "kept");
  ASSERT_EQ(streams.readers.size(), before + 2);
  EXPECT_EQ(streams.readers[before]->key, hidden);
  EXPECT_NE(streams.readers[before]->etag, copy_etag);  // the reopen: the old object's version
  EXPECT_EQ(streams.readers.back()->etag, copy_etag);
  EXPECT_EQ(read_text(ino, fh, 1, 10), "ept");
  EXPECT_EQ(streams.readers.size(), before + 2);
}

// The handle is released while the stream on the copy is being opened: EBADF, and nothing is
// stored in the handle table.
TEST_F(ReadWriteFixture, UnlinkedReadOfAHandleReleasedMeanwhileIsEbadf) {
  const auto ino = file(1, "f", "kept");
  const auto fh = opened(ino, of::rdonly);
  unlink_to_copy(*this, ino, "p/.fuse_hidden/f.1");
  HandleRecordRef removed;
  streams.on_open = [&] {
    if (!removed) removed = d.handle_table->remove_handle(fh);
  };
  EXPECT_EQ(errno_of(read_text(ino, fh, 0, 10)), err::ebadf);
  ASSERT_TRUE(removed);
  EXPECT_EQ(d.handle_table->lookup_handle(fh), nullptr);
  EXPECT_EQ(streams.readers.back()->reads.load(), 0);  // the fresh stream was never read
}

// A reader opened before the unlink, after another handle of the file committed its writes to
// the file's own hidden copy: it reads the copy as it stands, not an error for the old version.
TEST_F(ReadWriteFixture, UnlinkedOpenFileReadsItsOwnCopyAfterTheFileRewroteIt) {
  const auto ino = file(1, "f", "kept");
  const auto fh = opened(ino, of::rdonly);
  const std::string hidden = "p/.fuse_hidden/f.1";
  const std::string copy_etag = testing::commit_object(*bridge, hidden, "kept", {});
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects.erase("p/f");
  }
  auto inode = d.inode_table->find_inode(ino);
  auto location = *inode->current_location();
  location.key = make_text(hidden);
  inode->set_location(location);
  inode->fill_unlink_record(1);
  store_delete_etag(*inode, copy_etag);
  inode->internal_copy.set(std::make_shared<const InternalCopyRecord>(InternalCopyRecord{hidden, copy_etag, 4, std::nullopt}));
  const std::string rewritten = testing::commit_object(*bridge, hidden, "kept+", {});
  {
    auto change = begin_local_change(inode);
    commit_backend_attrs(inode, rewritten, 5, std::nullopt);
  }
  EXPECT_EQ(read_text(ino, fh, 0, 10), "kept+");
}

// A reader opened on an empty file, after another handle stored new content: its stream knew the
// empty version and ends at once; the read goes to the current version instead of reporting EOF.
// When the stream on the current version cannot be opened, the read answers that error, never the
// old stream's end of file; the next read tries again.
TEST_F(ReadWriteFixture, AReaderOpenedOnAShorterVersionReadsTheCurrentOne) {
  streams.readers_know_size = true;
  const auto ino = file(1, "f", "");
  const auto fh = opened(ino, of::rdonly);
  const std::string etag = testing::commit_object(*bridge, "p/f", "stored since", {});
  {
    auto inode = d.inode_table->find_inode(ino);
    auto change = begin_local_change(inode);
    commit_backend_attrs(inode, etag, 12, std::nullopt);  // as the other handle's flush does
    ASSERT_TRUE(apply_kind_update(inode, update::Publish{etag, 12, kUnsetMtime}));
  }
  streams.fail_next_open = FsError::errno_value(err::eio);
  auto failed = read_text(ino, fh, 3, 20);
  ASSERT_FALSE(failed) << "answered " << failed->size() << " bytes";
  EXPECT_EQ(failed.error().number(), err::eio);
  auto got = read_text(ino, fh, 0, 20);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "stored since");
}

// A refresh after a 412 replaces whatever the handle holds by then, here the stream another read
// reopened while the refresh looked the object up; a third read is still inside that stream. The
// refresh lets it go without closing it under that read, which answers from it.
TEST_F(ReadWriteFixture, ARefreshLetsGoOfTheStreamAnotherReadIsReading) {
  const auto ino = file(1, "f", "old");
  const auto fh = opened(ino, of::rdonly);
  const auto first = streams.readers.back();
  commit_object(*bridge, "p/f", "new", {});
  streams.open_gate = std::make_shared<base::Notify>();
  streams.open_parked = std::make_shared<base::Notify>();
  const auto open_gate = streams.open_gate;
  auto refreshing = streams.open_parked->notified();
  auto refresh = bridge->runtime_.spawn(async_read(d, ino, fh, 0, 10));
  bridge->runtime_.block_on(std::move(refreshing)).value();  // 412, HEAD done, opening its stream
  EXPECT_TRUE(first->closed.load());

  EXPECT_EQ(read_text(ino, fh, 0, 10), "new");  // the emptied slot is reopened on the new version
  const auto reopened = d.handle_table->lookup_handle(fh)->read_stream();
  ASSERT_NE(reopened, nullptr);
  ASSERT_NE(reopened, first);
  const auto held = streams.readers.back();
  ASSERT_EQ(std::static_pointer_cast<bridge::ReadStream>(held), reopened);
  held->park = std::make_shared<base::Notify>();
  held->parked = std::make_shared<base::Notify>();
  const auto park = held->park;
  auto parked = held->parked->notified();
  auto reading = bridge->runtime_.spawn(async_read(d, ino, fh, 1, 10));
  bridge->runtime_.block_on(std::move(parked)).value();  // inside the reopened stream

  open_gate->notify_one();
  auto refreshed = bridge->runtime_.block_on(refresh.join()).value();
  ASSERT_TRUE(refreshed);
  ASSERT_TRUE(*refreshed) << refreshed->error().display();
  const auto fresh = d.handle_table->lookup_handle(fh)->read_stream();
  EXPECT_NE(fresh, reopened);  // the refresh's own stream is stored last
  EXPECT_FALSE(held->closed.load());

  park->notify_one();
  auto joined = bridge->runtime_.block_on(reading.join()).value();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().display();
  const auto bytes = std::move(**joined).take();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "ew");
  const auto refreshed_bytes = std::move(**refreshed).take();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(refreshed_bytes.data()), refreshed_bytes.size()), "new");
  EXPECT_EQ(held->close.calls.load(), 0);
}

TEST_F(ReadWriteFixture, HandleReleasedDuringRefreshClosesTheNewStream) {
  const auto ino = file(1, "f", "old");
  const auto fh = opened(ino, of::rdonly);
  commit_object(*bridge, "p/f", "new", {});
  streams.on_open = [&] {
    streams.on_open = nullptr;
    d.handle_table->remove_handle(fh);
  };
  EXPECT_EQ(errno_of(read_text(ino, fh, 0, 10)), err::ebadf);
  EXPECT_TRUE(logged("read: fh gone during retry"));
  EXPECT_EQ(streams.readers.back()->close.calls.load(), 1);
}

TEST_F(ReadWriteFixture, RandomStreamPreconditionFailureIsNotRefreshed) {
  const auto ino = file(1, "f", "abc");
  const auto fh = opened(ino, of::rdwr);
  streams.randoms.back()->content.fail_next = testing::server_error(412);
  EXPECT_EQ(errno_of(read_text(ino, fh, 0, 3)), err::estale);
  EXPECT_TRUE(logged("read: 412 on non-ReadStream — cannot retry"));
}

TEST_F(ReadWriteFixture, SequentialWritesContinueAtTheStreamEnd) {
  reconfigure(sequential());
  const auto ino = file(1, "f", "");
  const auto fh = opened(ino, of::wronly);
  EXPECT_EQ(write_text(ino, fh, 0, "abc"), 3u);
  EXPECT_EQ(write_text(ino, fh, 3, "de"), 2u);
  EXPECT_EQ(errno_of(write_text(ino, fh, 1, "X")), err::eopnotsupp);  // a rewrite
  EXPECT_EQ(errno_of(write_text(ino, fh, 9, "X")), err::eopnotsupp);
  EXPECT_EQ(size_of(ino), 5u);
  auto record = d.handle_table->lookup_handle(fh);
  EXPECT_EQ(record->write_generation.load(), 2u);
  EXPECT_TRUE(record->dirty.load());
  ASSERT_TRUE(release(d, ino, fh));
  EXPECT_EQ(streams.content_of("p/f"), "abcde");
}

TEST_F(ReadWriteFixture, RandomWritesLandAnywhereAndAreReadBack) {
  const auto ino = file(1, "f", "hello");
  const auto fh = opened(ino, of::rdwr);
  EXPECT_EQ(write_text(ino, fh, 4, "XY"), 2u);
  EXPECT_EQ(write_text(ino, fh, 8, "!"), 1u);  // a gap reads as zeros
  EXPECT_EQ(read_text(ino, fh, 0, 20), std::string("hellXY\0\0!", 9));
  EXPECT_EQ(size_of(ino), 9u);
  EXPECT_EQ(write_text(ino, fh, 0, ""), 0u);  // empty writes go through

  ASSERT_TRUE(flush(d, ino, fh));
  EXPECT_EQ(streams.content_of("p/f"), std::string("hellXY\0\0!", 9));

  // A flush that fails reaches the caller; so does a release whose commit fails.
  EXPECT_EQ(write_text(ino, fh, 0, "H"), 1u);
  streams.randoms.back()->flush.op.result = std::unexpected(std::string("upload failed"));
  EXPECT_EQ(errno_of(flush(d, ino, fh)), err::eio);
  streams.randoms.back()->close.result = std::unexpected(std::string("commit failed"));
  EXPECT_EQ(errno_of(release(d, ino, fh)), err::eio);
}

TEST_F(ReadWriteFixture, WriteRequestChecks) {
  const auto ino = file(1, "f", ""), other = file(1, "g", "");
  const auto fh = opened(ino, of::rdwr), reader = opened(ino, of::rdonly);
  const std::string largest(kMaxWriteSize, 'z');
  EXPECT_EQ(write_text(ino, fh, 0, largest), kMaxWriteSize);
  EXPECT_EQ(errno_of(write_text(ino, fh, 0, largest + "z")), err::einval);
  EXPECT_EQ(errno_of(write_text(ino, fh, 1ULL << 63, "x")), err::efbig);
  EXPECT_EQ(errno_of(write_text(ino, reader, 0, "x")), err::ebadf);
  EXPECT_EQ(errno_of(write_text(other, fh, 0, "x")), err::ebadf);
  EXPECT_EQ(errno_of(write_text(ino, 9999, 0, "x")), err::ebadf);
  EXPECT_EQ(size_of(ino), kMaxWriteSize);
}

TEST_F(ReadWriteFixture, WritersOtherThanRootClearSetIdBits) {
  const auto ino = file(1, "f", "");
  d.inode_table->set_mode_owner(ino, 06755, 1000, 100);
  const auto fh = opened(ino, of::wronly);
  EXPECT_TRUE(write_text(ino, fh, 0, "x", 0));
  EXPECT_EQ(d.inode_table->find_inode(ino)->state.mode, 06755u);
  EXPECT_TRUE(write_text(ino, fh, 1, "x", 1000));
  EXPECT_EQ(d.inode_table->find_inode(ino)->state.mode, 0755u);
}

TEST_F(ReadWriteFixture, AppendsGetDisjointRangesFromTheAppendPosition) {
  const auto ino = file(1, "f", "0123456789");
  const auto a = opened(ino, of::wronly | of::append), b = opened(ino, of::rdwr | of::append);
  EXPECT_EQ(write(d, ino, a, 0, testing::as_bytes("ab"), true, 0), 2u);
  EXPECT_EQ(write(d, ino, b, 3, testing::as_bytes("cd"), true, 0), 2u);
  EXPECT_EQ(read_text(ino, b, 0, 20), "0123456789abcd");
  EXPECT_EQ(d.inode_table->find_inode(ino)->state.write_size, 14u);
  // Without apply_append the offset is taken as given.
  EXPECT_EQ(write(d, ino, a, 0, testing::as_bytes("Z"), false, 0), 1u);
  EXPECT_EQ(read_text(ino, b, 0, 2), "Z1");
}

// A reader that meets a newer, longer object teaches the inode its size (not its append position);
// an append opened after it continues that object at its end instead of overwriting its tail.
TEST_F(ReadWriteFixture, AppendsGoAfterTheLongestSizeTheInodeKnows) {
  const auto ino = file(1, "f", "0123456789");
  const auto reader = opened(ino, of::rdonly);
  commit_object(*bridge, "p/f", "0123456789ABCDE", {});
  ASSERT_EQ(read_text(ino, reader, 0, 20), "0123456789ABCDE");
  ASSERT_EQ(size_of(ino), 15u);
  const auto appender = opened(ino, of::wronly | of::append);
  EXPECT_EQ(write(d, ino, appender, 0, testing::as_bytes("xy"), true, 0), 2u);
  EXPECT_EQ(read_text(ino, opened(ino, of::rdwr), 0, 20).value_or("<error>"), "0123456789ABCDExy");
  EXPECT_EQ(size_of(ino), 17u);
}

}  // namespace
}  // namespace qoz::fs
