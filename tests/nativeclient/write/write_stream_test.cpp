// The write stream's main paths against the emulator: object sizes around the part size with
// memory and disk staging, flush then more writes, repeated and concurrent close, the opening
// checks, the write rules, carrying an existing object over and appending to an appendable one.
#include <gtest/gtest.h>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "write_fixture.hpp"

namespace qoz::nc::write::testing {
namespace {

TEST_F(WriteStreamTest, ObjectsOfEverySizeAreStoredByteForByte) {
  struct Case {
    std::size_t size;
    bool disk;
    std::int64_t concurrency;
    bool multipart;
  };
  const Case cases[] = {
      {0, false, 3, false},         {1, true, 3, false},           {kPartSize - 1, false, 1, false},
      {kPartSize, true, 1, false},      {kPartSize + 1, false, 1, true},   {kPartSize + 1, true, 3, true},
      {3 * kPartSize + 5, false, 1, true}, {7 * kPartSize, true, 2, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " disk " << c.disk << " concurrency " << c.concurrency);
    const std::string key = fmt::format("dir/obj-{}", n++);
    const std::string data = pattern(c.size, static_cast<unsigned>(n));
    emu_->clear_requests();
    auto s = open(params(key, kPartSize, c.disk, c.concurrency));
    ASSERT_TRUE(s);
    ASSERT_TRUE(write(s, data));
    ASSERT_TRUE(close(s));
    EXPECT_EQ(stored(key), data);
    EXPECT_EQ(count("CreateMultipartUpload"), c.multipart ? 1u : 0u);
    EXPECT_EQ(count("PutObject"), c.multipart ? 0u : 1u);
    const auto result = s->object_result();
    EXPECT_TRUE(result.published);
    EXPECT_EQ(result.size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(result.crc64, base::crc64(data));
    EXPECT_TRUE(s->upload_id().empty());
    EXPECT_EQ(staged_files(), 0u);
  }
  EXPECT_EQ(open_uploads(), 0u);
}

// A buffer budget of exactly one part: the writer waits for the uploads (or, with a staging
// folder, for the part files) to give the pool's blocks back, and never for its own part.
TEST_F(WriteStreamTest, ABufferBudgetOfOnePartHoldsTheWriterBackWithoutHanging) {
  constexpr std::int64_t kPart = 256 * 1024;
  constexpr std::size_t kBlock = 16 * 1024;
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    const std::string key = fmt::format("budget/{}", disk);
    const std::string data = pattern(3 * kPart + 9, 70);
    auto budget = QuotaLimiter::create(kPart);
    auto p = params(key, kPart, disk, 2);
    p.buffer_pool = BufferPool::create(kBlock, 4 * kBlock, budget).value();
    auto s = open(std::move(p));
    ASSERT_TRUE(s);
    ASSERT_TRUE(write(s, data, 100'000));
    EXPECT_LE(budget->used(), static_cast<std::uint64_t>(kPart));
    ASSERT_TRUE(close(s));
    EXPECT_EQ(stored(key), data);
    EXPECT_EQ(s->object_result().crc64, base::crc64(data));
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_EQ(staged_files(), 0u);
  }
  EXPECT_EQ(open_uploads(), 0u);
}

// A write takes its bytes before it returns: the caller may refill its buffer at once. The bytes
// are copied and checksummed in one pass, so a part whose copy and CRC-64 disagreed would also
// fail the service's check of that part.
TEST_F(WriteStreamTest, ACallerBufferRefilledAfterEachWriteLeavesTheObjectIntact) {
  struct Case {
    std::size_t size;
    std::size_t piece;  // not a divisor of the part or buffer size: copies straddle both
    bool disk;
    bool crc64;
  };
  const Case cases[] = {
      {5 * kPartSize + 123, 40'000, false, true},
      {5 * kPartSize + 123, 40'000, false, false},
      {3 * kPartSize + 7, 3 * kPartSize + 7, false, true},  // one write of several parts
      {kPartSize - 3, 9'999, false, true},              // one part: the single put
      {4 * kPartSize + 1, 40'000, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " piece " << c.piece << " disk " << c.disk << " crc64 "
                                      << c.crc64);
    const std::string key = fmt::format("reuse/{}", n++);
    const std::string data = pattern(c.size, static_cast<unsigned>(n + 40));
    auto p = params(key, kPartSize, c.disk, 2);
    p.crc64_enabled = c.crc64;
    auto s = open(std::move(p));
    ASSERT_TRUE(s);
    std::string buffer(c.piece, '\0');
    for (std::size_t at = 0; at < data.size(); at += c.piece) {
      const std::string_view piece = std::string_view(data).substr(at, c.piece);
      buffer.assign(piece);
      auto done = runtime_.block_on(s->async_write(bytes_of(buffer), s->current_size())).value();
      ASSERT_TRUE(done) << done.error().to_string();
      buffer.assign(buffer.size(), '\xEE');
    }
    ASSERT_TRUE(close(s));
    EXPECT_EQ(stored(key), data);
    if (c.crc64) {
      EXPECT_EQ(s->object_result().crc64, base::crc64(data));
    }
  }
  EXPECT_EQ(open_uploads(), 0u);
}

TEST_F(WriteStreamTest, WritesAfterAFlushKeepWorking) {
  for (const bool disk : {false, true}) {
    for (const std::string bucket : {"bkt", "tree"}) {
      SCOPED_TRACE(bucket + (disk ? " disk" : " memory"));
      const std::string key = fmt::format("f/{}", disk);
      const std::string a = pattern(kPartSize + 100, 1), b = pattern(5000, 2), c = pattern(2 * kPartSize, 3);
      auto s = open(params(key, kPartSize, disk, 2, bucket));
      ASSERT_TRUE(s);
      ASSERT_TRUE(write(s, a));
      ASSERT_TRUE(flush(s));
      EXPECT_EQ(stored(key, bucket), a);
      const std::string first_id = s->idempotent_id();
      emu_->clear_requests();
      ASSERT_TRUE(write(s, b));
      ASSERT_TRUE(flush(s));
      EXPECT_EQ(stored(key, bucket), a + b);
      if (bucket == "tree") {
        // A hierarchical bucket takes the later writes as appends to the flushed object.
        EXPECT_EQ(count("AppendObject"), 1u);
        EXPECT_EQ(count("UploadPartCopy") + count("CreateMultipartUpload") + count("GetObject"), 0u);
      } else {
        // A flat one carries the flushed object into a new upload with a new identity.
        EXPECT_EQ(count("AppendObject"), 0u);
        EXPECT_NE(s->idempotent_id(), first_id);
      }
      ASSERT_TRUE(flush(s));  // nothing new
      ASSERT_TRUE(write(s, c));
      ASSERT_TRUE(close(s));
      EXPECT_EQ(stored(key, bucket), a + b + c);
      EXPECT_EQ(s->object_result().size, static_cast<std::int64_t>(a.size() + b.size() + c.size()));
      EXPECT_EQ(open_uploads(bucket), 0u);
      EXPECT_EQ(staged_files(), 0u);
    }
  }
}

TEST_F(WriteStreamTest, EveryCloseWaitsForTheOneOutcome) {
  // Slow completion, so that the second close arrives while the first one works.
  auto slow = fault("CompleteMultipartUpload");
  slow.delay = std::chrono::milliseconds(300);
  emu_->faults().add(slow);
  auto s = open(params("two-closes", kPartSize));
  ASSERT_TRUE(write(s, pattern(2 * kPartSize + 9)));
  auto first = base::spawn(runtime_.executor(), s->async_close());
  auto second = base::spawn(runtime_.executor(), s->async_close());
  auto r1 = runtime_.block_on(first.join()).value().value();
  auto r2 = runtime_.block_on(second.join()).value().value();
  EXPECT_TRUE(r1);
  EXPECT_TRUE(r2);
  EXPECT_EQ(stored("two-closes"), pattern(2 * kPartSize + 9));
  EXPECT_TRUE(close(s));  // later closes too
  EXPECT_EQ(count("CompleteMultipartUpload"), 1u);

  // A failed close stays failed for every caller: no later close reports success.
  auto broken = fault("PutObject");
  broken.status = 500;
  broken.error_code = "InternalError";
  emu_->faults().add(broken);
  auto t = open(params("failing-close", kPartSize));
  ASSERT_TRUE(write(t, "small"));
  auto f1 = base::spawn(runtime_.executor(), t->async_close());
  auto f2 = base::spawn(runtime_.executor(), t->async_close());
  auto e1 = runtime_.block_on(f1.join()).value().value();
  auto e2 = runtime_.block_on(f2.join()).value().value();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e1.error(), e2.error());
  EXPECT_FALSE(close(t));
  EXPECT_FALSE(stored("failing-close"));
}

// A stream that stored nothing ends with one empty put. When that put fails, the close reports the
// service's error with one error-level line; the stream is not aborted and nothing is published.
TEST_F(WriteStreamTest, AFailedEmptyPutFailsTheCloseWithOneLine) {
  auto broken = fault("PutObject");
  broken.status = 500;
  broken.error_code = "InternalError";
  emu_->faults().add(broken);
  base::log::LogCapture capture("error");
  auto s = open(params("empty-failing", kPartSize));
  auto closed = close(s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().status_code(), 500);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, base::log::Level::error);
  EXPECT_EQ(capture.events()[0].message,
            "[write_stream] put empty object in bucket bkt with key empty-failing failed, " + closed.error().to_string());
  EXPECT_FALSE(s->object_result().published);
  EXPECT_TRUE(s->abort_reason().empty());
  EXPECT_FALSE(stored("empty-failing"));
}

TEST_F(WriteStreamTest, OpeningRefusesImpossibleStartingPoints) {
  struct Case {
    std::optional<EtagSize> etag_size;
    std::optional<CheckpointInfo> checkpoint;
    std::string error;
  };
  auto parts = [](std::initializer_list<std::int64_t> numbers) {
    PartMap map;
    for (auto n : numbers) map[n] = PartRecord{"e", n, 0, 10, 0};
    return map;
  };
  const Case cases[] = {
      {EtagSize{"e", kPartSize * 10000, 0}, std::nullopt, fmt::format("exceed the max size, max size is [{}]", kPartSize * 10000)},
      {EtagSize{"e", 0, 0}, CheckpointInfo{"up", std::nullopt}, "both etag_size and checkpoint_info are set"},
      {std::nullopt, CheckpointInfo{"up", parts({1, 3})}, "invalid uploaded_parts of checkpoint_info"},
      {std::nullopt, CheckpointInfo{"up", parts({2, 3})}, "invalid uploaded_parts of checkpoint_info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = params("refused", kPartSize);
    p.etag_size = c.etag_size;
    p.checkpoint_info = c.checkpoint;
    auto opened = try_open(std::move(p));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.error);
  }
  // A checkpoint without an upload id is ignored; one with parts 1..n resumes after them.
  auto p = params("ignored", kPartSize);
  p.etag_size = EtagSize{"e", 0, 0};
  p.checkpoint_info = CheckpointInfo{"", parts({2})};
  auto s = open(std::move(p));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->current_size(), 0);
  auto q = params("resumed", kPartSize);
  q.checkpoint_info = CheckpointInfo{"up", parts({1, 2, 3})};
  auto r = open(std::move(q));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->current_size(), 30);
  EXPECT_EQ(emu_->requests().size(), 0u);
}

TEST_F(WriteStreamTest, AnInterruptedUploadIsResumedFromItsCheckpoint) {
  const std::string first = pattern(kPartSize, 5), rest = pattern(kPartSize + 321, 6);
  auto created = runtime_.block_on(backend_->create_multipart_upload("bkt", "resumed", {}, std::nullopt)).value();
  ASSERT_TRUE(created);
  auto part1 = runtime_.block_on(backend_->upload_part_from_buffer("bkt", "resumed", created->upload_id, 1,
                                                                   UniChunks{UniChunk::from_string(first)},
                                                                   kPartSize, std::nullopt, std::nullopt))
                   .value();
  ASSERT_TRUE(part1);
  auto p = params("resumed", kPartSize, true, 1);
  p.checkpoint_info = CheckpointInfo{created->upload_id,
                                     PartMap{{1, PartRecord{part1->etag, 1, 0, kPartSize, part1->hash_crc64ecma}}}};
  emu_->clear_requests();
  auto s = open(std::move(p));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->current_size(), kPartSize);
  ASSERT_TRUE(write(s, rest));
  ASSERT_TRUE(close(s));
  EXPECT_EQ(stored("resumed"), first + rest);
  EXPECT_EQ(s->object_result().crc64, base::crc64(first + rest));  // checked against the parts' combination
  EXPECT_EQ(count("CreateMultipartUpload"), 0u);
  EXPECT_EQ(count("UploadPart"), 2u);
  EXPECT_EQ(open_uploads(), 0u);
}

TEST_F(WriteStreamTest, WriteRulesAreEnforced) {
  base::log::LogCapture capture("warn");
  auto s = open(params("rules", 16));
  ASSERT_TRUE(s);
  auto wrong = runtime_.block_on(s->async_write(bytes_of("abc"), 5)).value();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unexpected start to write, expect 0, actual 5");
  EXPECT_EQ(*runtime_.block_on(s->async_write({}, 0)).value(), 0u);
  // part size 16: at most 160000 bytes.
  const std::string big(160000, 'x');
  auto too_big = runtime_.block_on(s->async_write(bytes_of(big + "y"), 0)).value();
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "exceed the max size, max size is 160000");
  // Each warning names the line that raised it, in the log files' "file:line: " form.
  std::vector<base::log::CapturedEvent> warnings;
  for (auto& e : capture.events()) {
    if (e.message.starts_with("[write_stream] ")) warnings.push_back(std::move(e));
  }
  ASSERT_EQ(warnings.size(), 2u);
  std::vector<std::string> sites;
  for (const auto& w : warnings) {
    const auto at = w.sited_line.find("nativeclient/write/write_stream.cpp:");
    ASSERT_NE(at, std::string::npos) << w.sited_line;
    sites.push_back(w.sited_line.substr(at, w.sited_line.find(": ", at) - at));
  }
  EXPECT_NE(sites[0], sites[1]);
  ASSERT_TRUE(write(s, "0123456789abcdefXYZ"));
  EXPECT_EQ(s->current_size(), 19);
  ASSERT_TRUE(close(s));
  EXPECT_EQ(stored("rules"), "0123456789abcdefXYZ");
  EXPECT_EQ(runtime_.block_on(s->async_write(bytes_of("a"), 19)).value().error().message(),
            "write on closed object writer");
  EXPECT_EQ(flush(s).error().message(), "flush on closed object writer");
  EXPECT_EQ(runtime_.block_on(s->abort_on_release()).value().error().message(), "abort on closed object writer");
}

// The file system's task for one write request: the bytes land at the stream's end, the request's
// reservation is given back (never below 0) and the outcome is sent back, a failure as well; with
// nobody waiting for the reply any more the reservation is still given back.
TEST_F(WriteStreamTest, TheWriteTaskWritesAtTheEndAndGivesTheReservationBack) {
  auto s = open(params("task", 4));
  ASSERT_TRUE(s);
  struct Case {
    std::string data;
    std::uint64_t held, reserved, left;
    bool receiver_waits;
  };
  const Case cases[] = {{"hello ", 100, 30, 70, true}, {"world", 10, 30, 0, true}, {"!", 5, 5, 0, false}};
  std::string written;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto reservation = std::make_shared<std::atomic<std::uint64_t>>(c.held);
    auto [reply, receiver] = base::make_oneshot<UniResult<std::uint64_t>>();
    std::optional<base::OneshotReceiver<UniResult<std::uint64_t>>> waiting(std::move(receiver));
    if (!c.receiver_waits) waiting.reset();  // the request gave up waiting
    const auto bytes = bytes_of(c.data);
    ASSERT_TRUE(runtime_.block_on(run_seq_write(s, std::vector<std::byte>(bytes.begin(), bytes.end()), reservation,
                                                c.reserved, std::move(reply))));
    EXPECT_EQ(reservation->load(), c.left);
    written += c.data;
    EXPECT_EQ(s->current_size(), static_cast<std::int64_t>(written.size()));
    if (waiting) {
      auto outcome = waiting->try_recv();
      ASSERT_TRUE(outcome);
      ASSERT_TRUE(*outcome) << outcome->error().to_string();
      EXPECT_EQ(**outcome, c.data.size());
    }
  }
  ASSERT_TRUE(close(s));
  EXPECT_EQ(stored("task"), written);

  auto reservation = std::make_shared<std::atomic<std::uint64_t>>(8);
  auto [reply, receiver] = base::make_oneshot<UniResult<std::uint64_t>>();
  const auto bytes = bytes_of("late");
  ASSERT_TRUE(runtime_.block_on(
      run_seq_write(s, std::vector<std::byte>(bytes.begin(), bytes.end()), reservation, 4, std::move(reply))));
  EXPECT_EQ(reservation->load(), 4u);
  auto refused = receiver.try_recv();
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message(), "write on closed object writer");
}

TEST_F(WriteStreamTest, AnExistingObjectIsCarriedIntoTheNewUpload) {
  // Whole parts are copied on the service, a tail under 4 MiB is read back.
  for (const std::size_t existing : {std::size_t{100}, std::size_t(2 * kPartSize + 300), std::size_t(3 * kPartSize)}) {
    SCOPED_TRACE(existing);
    const std::string key = fmt::format("old-{}", existing);
    const std::string before = pattern(existing, 7), after = pattern(kPartSize + 11, 8);
    ASSERT_TRUE(emu_->put_object("bkt", key, before));
    auto head = runtime_.block_on(backend_->head_object("bkt", key, std::nullopt, std::nullopt)).value();
    ASSERT_TRUE(head);
    auto p = params(key, kPartSize);
    p.etag_size = EtagSize{head->object.etag, static_cast<std::int64_t>(existing), head->object.hash_crc64ecma};
    emu_->clear_requests();
    auto s = open(std::move(p));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->current_size(), static_cast<std::int64_t>(existing));
    ASSERT_TRUE(write(s, after));
    ASSERT_TRUE(close(s));
    EXPECT_EQ(stored(key), before + after);
    EXPECT_EQ(count("UploadPartCopy"), (existing - 1) / kPartSize);  // parts here are under 4 MiB: the last is read
  }
}

TEST_F(WriteStreamTest, AnAppendableObjectIsContinuedByAppends) {
  // An object made by appends in a flat bucket (the HEAD tells), and any file of a hierarchical
  // bucket (the bucket's type alone tells; a HEAD only for the CRC-64 the caller does not know).
  struct Case {
    std::string bucket;
    bool made_by_appends;
    bool crc_known;
    std::size_t heads;
  };
  for (const Case& c : {Case{"bkt", true, true, 1}, Case{"tree", false, true, 0}, Case{"tree", false, false, 1}}) {
    SCOPED_TRACE(c.bucket + (c.crc_known ? "" : " without the CRC-64"));
    const std::string before = pattern(1000, 3), after = pattern(2 * kPartSize + 17, 4);
    if (c.made_by_appends) {
      auto first = runtime_.block_on(backend_->append_object_from_buffer(
                                         c.bucket, "log", UniChunks{UniChunk::from_string(before)},
                                         static_cast<std::int64_t>(before.size()), 0, 0, {}, std::nullopt))
                       .value();
      ASSERT_TRUE(first) << first.error().to_string();
    } else {
      ASSERT_TRUE(emu_->put_object(c.bucket, "log", before));
    }
    auto p = params("log", kPartSize, true, 3, c.bucket);
    p.etag_size = EtagSize{"", 1000, c.crc_known ? base::crc64(before) : 0};
    emu_->clear_requests();
    auto s = open(std::move(p));
    ASSERT_TRUE(s);
    EXPECT_EQ(count("HeadObject"), c.heads);
    ASSERT_TRUE(write(s, after.substr(0, kPartSize + 3)));
    ASSERT_TRUE(flush(s));
    EXPECT_EQ(stored("log", c.bucket), before + after.substr(0, kPartSize + 3));
    ASSERT_TRUE(write(s, after.substr(kPartSize + 3)));
    ASSERT_TRUE(close(s));
    EXPECT_EQ(stored("log", c.bucket), before + after);
    EXPECT_EQ(count("AppendObject"), 4u);
    EXPECT_EQ(count("CreateMultipartUpload") + count("PutObject") + count("UploadPartCopy"), 0u);
    EXPECT_EQ(s->object_result().crc64, base::crc64(before + after));
    EXPECT_EQ(staged_files(), 0u);
  }
}

}  // namespace
}  // namespace qoz::nc::write::testing
