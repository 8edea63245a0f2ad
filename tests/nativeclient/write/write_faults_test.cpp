// The write stream under faults injected by the emulator: failing and retried part uploads, a
// completion whose answer is lost, wrong CRC-64 answers, an abort while parts are in flight; and
// the directory service, which has no appends, written across a flush.
#include <gtest/gtest.h>

#include <fstream>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "tests/nativeclient/jov_fixture.hpp"
#include "write_fixture.hpp"

namespace qoz::nc::write::testing {
namespace {

TEST_F(WriteStreamTest, AFailedPartUploadFailsTheCloseAndLeavesNothing) {
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    const std::string key = fmt::format("failing-part-{}", disk);
    auto broken = fault("UploadPart");
    broken.status = 500;
    broken.error_code = "InternalError";
    emu_->faults().add(broken);
    auto s = open(params(key, kPartSize, disk, 1));
    const auto outcome = write(s, pattern(3 * kPartSize + 1));  // may already see the abort
    auto closed = close(s);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().message().starts_with("[write_stream] upload part in bucket bkt with key " + key))
        << closed.error().message();
    if (!outcome) {
      EXPECT_EQ(outcome.error().message(), closed.error().message());
    }
    EXPECT_FALSE(stored(key));
    EXPECT_EQ(open_uploads(), 0u);
    EXPECT_EQ(staged_files(), 0u);
  }
}

// A staging folder whose "write_stream" place is taken by a file: the open fails with the system's
// text and does nothing else: no line, no request, and an interrupted upload it was to resume stays
// on the service.
TEST_F(WriteStreamTest, AnOpenWhoseStoreCannotBeMadeFailsWithTheSystemsText) {
  { std::ofstream(temp_ / "write_stream") << "x"; }
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "new");
    auto p = params("no-store", kPartSize, true);
    if (resumed) {
      auto created = runtime_.block_on(backend_->create_multipart_upload("bkt", "no-store", {}, std::nullopt)).value();
      ASSERT_TRUE(created);
      const std::string first = pattern(kPartSize, 5);
      auto part1 = runtime_.block_on(backend_->upload_part_from_buffer("bkt", "no-store", created->upload_id, 1,
                                                                       UniChunks{UniChunk::from_string(first)},
                                                                       kPartSize, std::nullopt, std::nullopt))
                       .value();
      ASSERT_TRUE(part1);
      p.checkpoint_info = CheckpointInfo{
          created->upload_id, PartMap{{1, PartRecord{part1->etag, 1, 0, kPartSize, part1->hash_crc64ecma}}}};
    }
    emu_->clear_requests();
    base::log::LogCapture capture("debug");
    auto opened = try_open(std::move(p));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().to_string().find("Not a directory"), std::string::npos) << opened.error().to_string();
    for (const auto& event : capture.events()) {
      EXPECT_FALSE(event.message.starts_with("[write_stream]")) << event.message;
    }
    EXPECT_TRUE(emu_->requests().empty());
    EXPECT_EQ(open_uploads(), resumed ? 1u : 0u);
  }
}

// With one permit, the parts that queue up behind a slow first part go out from that part's task
// one after another; a failure among them still aborts the stream, and the parts still queued are
// released rather than sent.
TEST_F(WriteStreamTest, APartFailingBehindASlowOneAbortsTheRestOfTheQueue) {
  auto slow = fault("UploadPart");
  slow.delay = std::chrono::milliseconds(150);  // the other parts are staged meanwhile
  emu_->faults().add(slow);
  auto broken = fault("UploadPart");
  broken.status = 500;
  broken.error_code = "InternalError";
  emu_->faults().add(broken);
  auto s = open(params("queued-failure", kPartSize, false, 1));
  const auto outcome = write(s, pattern(6 * kPartSize + 3));
  auto closed = close(s);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("[write_stream] upload part in bucket bkt with key queued-failure"))
      << closed.error().message();
  if (!outcome) {
    EXPECT_EQ(outcome.error().message(), closed.error().message());
  }
  EXPECT_EQ(count("UploadPart"), 1u);  // the slow one; none after the failure
  EXPECT_FALSE(stored("queued-failure"));
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_EQ(pool_->limiter()->used(), 0u);  // every queued part's buffers are back
}

TEST_F(WriteStreamTest, APartUploadRetriedByTheClientStoresTheObject) {
  (void)runtime_.block_on(backend_->close());
  backend_ = make_backend(2);
  auto broken = fault("UploadPart");
  broken.status = 503;
  broken.error_code = "ServiceUnavailable";
  broken.count = 2;
  emu_->faults().add(broken);
  const std::string data = pattern(2 * kPartSize + 77);
  auto s = open(params("retried", kPartSize, true));
  ASSERT_TRUE(write(s, data));
  ASSERT_TRUE(close(s));
  EXPECT_EQ(stored("retried"), data);
  EXPECT_EQ(open_uploads(), 0u);
}

TEST_F(WriteStreamTest, ALostCompletionAnswerIsRecoveredByTheIdempotencyId) {
  auto lost = fault("CompleteMultipartUpload");
  lost.drop_after_run = true;
  emu_->faults().add(lost);
  const std::string data = pattern(2 * kPartSize + 5);
  auto s = open(params("recovered", kPartSize));
  ASSERT_TRUE(write(s, data));
  auto closed = close(s);
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_EQ(stored("recovered"), data);
  EXPECT_EQ(s->object_result().size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(s->object_result().crc64, base::crc64(data));
  EXPECT_EQ(count("CreateMultipartUpload"), 1u);
  EXPECT_EQ(count("HeadObject"), 1u);
  EXPECT_EQ(open_uploads(), 0u);

  // "NoSuchUpload" with an object of the right size that another writer stored: not ours.
  const std::string theirs = pattern(data.size(), 9);
  ASSERT_TRUE(emu_->put_object("bkt", "theirs", theirs));
  auto gone = fault("CompleteMultipartUpload");
  gone.status = 404;
  gone.error_code = "NoSuchUpload";
  gone.error_ec = "0019-00000001";
  emu_->faults().add(gone);
  auto t = open(params("theirs", kPartSize));
  ASSERT_TRUE(write(t, data));
  auto refused = close(t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "NoSuchUpload");
  EXPECT_EQ(stored("theirs"), theirs);
  EXPECT_EQ(open_uploads(), 0u);
}

// A CRC-64 that differs from the bytes sent fails the close. When the SDK refuses the answer
// itself, the request failed: one "failed" line with the SDK's text, which is the abort's reason,
// and no mismatch count. Only the stream's own comparison of an accepted answer counts the mismatch,
// and only then is an object it created deleted, on its etag. A refused put names no etag, so
// nothing is looked up or deleted: by then the key may hold another writer's object.
TEST_F(WriteStreamTest, AWrongCrc64FailsTheCloseAndRemovesTheObject) {
  struct Case {
    const char* operation;
    std::size_t size;
    const char* failed_line;  // the SDK refuses the answer; empty: the stream's own comparison
  };
  const Case cases[] = {
      {"PutObject", 1000, "[write_stream] put object in bucket bkt with key crc-PutObject failed, "},
      {"UploadPart", 2 * kPartSize + 3, "[write_stream] upload part in bucket bkt with key crc-UploadPart failed, "},
      {"CompleteMultipartUpload", 2 * kPartSize + 3, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const std::string key = fmt::format("crc-{}", c.operation);
    const std::string data = pattern(c.size);
    auto wrong = fault(c.operation);
    wrong.wrong_crc64 = true;
    emu_->faults().add(wrong);
    const auto before = metrics_->calls().size();
    emu_->clear_requests();
    base::log::LogCapture capture("error");
    auto s = open(params(key, kPartSize, true));
    (void)write(s, data);
    auto closed = close(s);
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().message().find("crc64"), std::string::npos) << closed.error().message();
    std::size_t mismatches = 0;
    const auto calls = metrics_->calls();
    for (std::size_t i = before; i < calls.size(); ++i) mismatches += calls[i].name == "qozclient.write.mismatch.crc";
    EXPECT_EQ(open_uploads(), 0u);
    EXPECT_EQ(staged_files(), 0u);
    const std::string_view failed_line = c.failed_line;
    if (failed_line.empty()) {
      EXPECT_GE(mismatches, 1u);
      EXPECT_FALSE(stored(key));
      continue;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_TRUE(s->abort_reason().starts_with(failed_line)) << s->abort_reason();
    EXPECT_NE(s->abort_reason().find("expect crc64 "), std::string::npos) << s->abort_reason();  // the SDK's text
    std::size_t crc_lines = 0;
    for (const auto& event : capture.events()) {
      if (!event.message.starts_with("[write_stream]")) continue;
      EXPECT_EQ(event.message.find("encounter mismatch crc64"), std::string::npos) << event.message;
      if (event.message.find("crc64") == std::string::npos) continue;
      ++crc_lines;
      EXPECT_EQ(event.message, s->abort_reason());
    }
    EXPECT_EQ(crc_lines, 1u);
    if (std::string_view(c.operation) == "PutObject") {
      // Nothing proves the object under the key is ours: no lookup, no delete, the object stays.
      for (const auto& r : emu_->requests()) {
        EXPECT_NE(r.operation, "HeadObject");
        EXPECT_NE(r.operation, "DeleteObject");
      }
      EXPECT_EQ(stored(key), data);
    } else {
      EXPECT_FALSE(stored(key));
    }
  }
}

// An append whose answer the SDK refuses for its CRC-64: one "failed" line with the SDK's text, the
// stream is aborted, and the object keeps what the last verified append left.
TEST_F(WriteStreamTest, AWrongCrc64OnAnAppendFailsTheCloseAndKeepsTheObject) {
  const std::string a = pattern(3000, 1), b = pattern(2000, 2);
  auto s = open(params("appended", kPartSize, false, 3, "tree"));
  ASSERT_TRUE(write(s, a));
  ASSERT_TRUE(flush(s));  // a hierarchical bucket: later writes are appends
  auto wrong = fault("AppendObject");
  wrong.wrong_crc64 = true;
  emu_->faults().add(wrong);
  base::log::LogCapture capture("error");
  (void)write(s, b);
  ASSERT_FALSE(close(s));
  EXPECT_TRUE(s->abort_reason().starts_with("[write_stream] append object in bucket tree with key appended failed, "))
      << s->abort_reason();
  EXPECT_NE(s->abort_reason().find("expect crc64 "), std::string::npos) << s->abort_reason();
  std::size_t lines = 0;
  for (const auto& event : capture.events()) {
    if (!event.message.starts_with("[write_stream] append object")) continue;
    ++lines;
    EXPECT_EQ(event.message, s->abort_reason());
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(s->object_result().size, static_cast<std::int64_t>(a.size()));
  EXPECT_EQ(stored("appended", "tree").value_or("").substr(0, a.size()), a);
}

TEST_F(WriteStreamTest, AnAbortWhilePartsAreInFlightLeavesNoUploadOpen) {
  auto slow = fault("UploadPart");
  slow.delay = std::chrono::milliseconds(200);
  slow.count = -1;
  emu_->faults().add(slow);
  auto s = open(params("aborted", kPartSize, true, 2));
  ASSERT_TRUE(write(s, pattern(6 * kPartSize)));
  ASSERT_TRUE(runtime_.block_on(s->abort_on_release()).value());
  EXPECT_EQ(s->abort_reason(), "user abort");
  auto writes = runtime_.block_on(s->async_write(bytes_of("x"), s->current_size())).value();
  ASSERT_FALSE(writes);
  EXPECT_EQ(writes.error().message(), "user abort");
  EXPECT_FALSE(close(s));
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_FALSE(stored("aborted"));
  EXPECT_TRUE(runtime_.block_on(s->abort_on_release()).value().error().message() == "abort on closed object writer");
}

// The directory service: no appends, so a write after a flush carries the file into a new upload.
class JovWriteStreamTest : public jovtest::JovAdapterTest {
 protected:
  WriteStreamParams params(std::string key) {
    auto core = std::make_shared<ClientCore>();
    core->backend = client;
    core->metrics = std::make_shared<nc::testing::RecordingMetrics>();
    core->executor = runtime.executor();
    core->blocking = runtime.blocking_executor();
    WriteStreamParams p;
    p.bucket = "i1#s1";
    p.key = std::move(key);
    p.part_size = kPartSize;
    p.buffer_pool = BufferPool::create(16 * 1024, 1 << 20, QuotaLimiter::create(16 << 20)).value();
    p.client = core;
    return p;
  }
};

TEST_F(JovWriteStreamTest, WritesAfterAFlushKeepWorking) {
  auto p = params("dir/file.bin");
  auto opened = runtime.block_on(new_write_stream(p)).value();
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto s = *opened;
  const std::string a = pattern(kPartSize + 10, 1), b = pattern(3000, 2), c = pattern(kPartSize, 3);
  auto put = [&](const std::string& d) { return runtime.block_on(s->async_write(bytes_of(d), s->current_size())).value(); };
  ASSERT_TRUE(put(a));
  ASSERT_TRUE(runtime.block_on(s->async_flush()).value());
  EXPECT_EQ(data("dir/file.bin"), a);
  ASSERT_TRUE(put(b));
  ASSERT_TRUE(runtime.block_on(s->async_flush()).value());
  ASSERT_TRUE(put(c));
  auto closed = runtime.block_on(s->async_close()).value();
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_EQ(data("dir/file.bin"), a + b + c);

  // Opening on the stored file continues it the same way.
  p.etag_size = EtagSize{s->object_result().etag, static_cast<std::int64_t>((a + b + c).size()), 0};
  auto next = runtime.block_on(new_write_stream(p)).value();
  ASSERT_TRUE(next) << next.error().to_string();
  s = *next;
  ASSERT_TRUE(put("tail"));
  ASSERT_TRUE(runtime.block_on(s->async_close()).value());
  EXPECT_EQ(data("dir/file.bin"), a + b + c + "tail");
}

// The service opens a multipart upload without looking at the file; the completion carries the
// stream's condition, so a conditional create or replace of a file of several parts never
// overwrites a file it did not expect, and the refused upload is given up.
TEST_F(JovWriteStreamTest, MultipartFilesKeepTheirWriteCondition) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "there", "old"));
  auto head = run(client->head_object("i1#s1", "there", std::nullopt, std::nullopt));
  ASSERT_TRUE(head) << head.error().to_string();
  const std::string seen = head->object.etag;
  struct Case {
    const char* name;
    const char* key;
    bool forbid_overwrite;
    std::optional<std::string> if_match;
    const char* outcome;  // "" when the file is written
  };
  const Case cases[] = {
      {"create over an existing file", "there", true, std::nullopt, "412 PreconditionFailed"},
      {"replace a file changed meanwhile", "there", false, "\"stale\"", "412 PreconditionFailed"},
      {"replace a file removed meanwhile", "missing", false, seen, "404 NoSuchFile"},
      {"create a new file", "fresh", true, std::nullopt, ""},
      {"replace the file seen", "there", false, seen, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = data(c.key);
    auto p = params(c.key);
    p.put_options.forbid_overwrite = c.forbid_overwrite;
    p.put_options.if_match = c.if_match;
    auto opened = runtime.block_on(new_write_stream(p)).value();
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto s = *opened;
    const std::string content = pattern(2 * kPartSize + 7, 4);
    (void)sent();
    ASSERT_TRUE(runtime.block_on(s->async_write(bytes_of(content), 0)).value());
    auto closed = runtime.block_on(s->async_close()).value();
    std::size_t initiated = 0, aborted = 0;
    for (const auto& r : sent()) {
      initiated += r.operation == "InitiateMultipartUpload";
      aborted += r.operation == "AbortMultipartUpload" && r.status == 200;
    }
    EXPECT_EQ(initiated, 1u);
    if (*c.outcome == '\0') {
      ASSERT_TRUE(closed) << closed.error().to_string();
      EXPECT_EQ(data(c.key), content);
      continue;
    }
    ASSERT_FALSE(closed);
    EXPECT_EQ(jovtest::describe(closed.error()), c.outcome);
    EXPECT_EQ(data(c.key), before);
    EXPECT_EQ(aborted, 1u);
  }
}

}  // namespace
}  // namespace qoz::nc::write::testing
