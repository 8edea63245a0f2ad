// Remote segments read through a read stream: a segment of the object and of an uploaded part of
// the stream's open upload are read whole, a cut body is resumed, a replaced source fails with 412
// and a source shorter than its segment fails rather than answering fewer bytes.
#include <fmt/format.h>

#include "nativeclient/read/read_stream.hpp"
#include "nativeclient/rw/remote_segment.hpp"
#include "nativeclient/rw/write_context.hpp"
#include "tests/nativeclient/rw/rw_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

class RwRemoteSegmentTest : public RwStreamTest {
 protected:
  std::unique_ptr<WriteContext> context(std::string key, std::int64_t read_chunk_size = 0) {
    // With the CRC-64 check on: a segment read from its source's start to the segment's end is
    // not the whole object, and must not be compared with the object's CRC-64.
    auto client = std::make_shared<ClientCore>(*core());
    client->read.verify_crc64 = true;
    client->read.chunk_size = read_chunk_size;
    StreamSettings s;
    s.client = client;
    s.bucket = "bkt";
    return std::make_unique<WriteContext>(std::move(s), std::move(key), std::nullopt);
  }
  std::string etag_of(const std::string& key) {
    auto head = runtime_.block_on(backend_->head_object("bkt", key, std::nullopt, std::nullopt));
    EXPECT_TRUE(head && *head);
    return head && *head ? (*head)->object.etag : std::string();
  }
  // The bytes of [start, end) of the segment, each piece checked to follow the one before.
  UniResult<std::string> read_all(WriteContext& ctx, const RemoteSegment& seg, std::int64_t start, std::int64_t end) {
    RemoteRange range(ctx, seg, start, end);
    std::string out;
    for (;;) {
      auto got = run(range.next());
      if (!got) return std::unexpected(std::move(got.error()));
      if (!*got) break;
      EXPECT_FALSE((*got)->bytes.empty());
      out += (*got)->as_string_view();
      EXPECT_EQ(range.position(), start + static_cast<std::int64_t>(out.size()));
    }
    return out;
  }
  void cut_bodies(int n) {
    emulator::FaultRule rule;
    rule.operation = "GetObject";
    rule.count = n;
    rule.truncate_body_at = 1000;
    emu_->faults().add(rule);
  }
  std::size_t gets() const {
    std::size_t n = 0;
    for (const auto& r : emu_->requests()) n += r.operation == "GetObject";
    return n;
  }
};

TEST_F(RwRemoteSegmentTest, SegmentOfTheObject) {
  const std::string data = letters(300000);
  ASSERT_TRUE(emu_->put_object("bkt", "obj", data));
  auto owned = context("obj");
  auto& ctx = *owned;
  // A part at object offset 100000 whose source ends at 250000.
  const RemoteSegment seg{"obj", etag_of("obj"), std::nullopt, 0, 250000, 100000, 150000};

  auto whole = read_all(ctx, seg, 0, seg.length);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_TRUE(*whole == data.substr(100000, 150000));
  for (const std::int64_t end : {200000, 300000}) {  // the front of the object, and all of it
    const RemoteSegment front{"obj", seg.etag, std::nullopt, 0, end, 0, end};
    auto got = read_all(ctx, front, 0, end);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got == data.substr(0, static_cast<std::size_t>(end)));
  }
  auto inner = read_all(ctx, seg, 1000, 5000);
  ASSERT_TRUE(inner) << inner.error().to_string();
  EXPECT_TRUE(*inner == data.substr(101000, 4000));
  // Every GET names the segment's version; reads of the object are not among the stream's counted
  // requests (its audit line counts what it writes).
  for (const auto& r : emu_->requests()) {
    if (r.operation == "GetObject") {
      EXPECT_EQ(r.header("If-Match").value_or(""), seg.etag);
    }
  }
  EXPECT_GT(gets(), 0u);
  EXPECT_EQ(ctx.request_count.load(), 0);
  EXPECT_EQ(ctx.request_cost_ms.load(), 0);

  // Opening sends nothing; the stream fetches windows of the chunk size given, or of the client's
  // read chunk size when none is.
  auto small = context("obj", 50000);
  for (const auto& [chunk_size, windows] : {std::pair<std::int64_t, std::size_t>{0, 3}, {150000, 1}}) {
    emu_->clear_requests();
    auto stream = open_remote_segment(seg, *small, chunk_size);
    EXPECT_EQ(gets(), 0u);
    std::string got(static_cast<std::size_t>(seg.length), '\0');
    auto n = run(stream->read_into(seg.offset, std::as_writable_bytes(std::span(got))));
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, got.size());
    EXPECT_TRUE(got == data.substr(100000, 150000));
    EXPECT_EQ(gets(), windows) << "chunk size " << chunk_size;
    (void)runtime_.block_on(stream->close());
  }

  // Bodies cut short are resumed from where they stopped, as often as the retries allow.
  emu_->clear_requests();
  cut_bodies(kRemoteReadRetries);
  whole = read_all(ctx, seg, 0, seg.length);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_TRUE(*whole == data.substr(100000, 150000));
  EXPECT_EQ(gets(), static_cast<std::size_t>(kRemoteReadRetries) + 1);
  EXPECT_EQ(emu_->faults().pending(), 0u);
  cut_bodies(kRemoteReadRetries + 1);
  EXPECT_FALSE(read_all(ctx, seg, 0, seg.length));
  emu_->faults().clear();

  // A source shorter than its segment says fails the read instead of ending it early.
  const RemoteSegment longer{"obj", seg.etag, std::nullopt, 0, 400000, 100000, 300000};
  EXPECT_FALSE(read_all(ctx, longer, 0, longer.length));

  // Bytes that end before the range does (the source's size as the segment gives it is reached):
  // the range answers them, then none, and tells that it ended early; a range read whole does not.
  {
    const RemoteSegment cut{"obj", seg.etag, std::nullopt, 0, 200000, 100000, 150000};
    RemoteRange range(ctx, cut, 0, cut.length);
    std::string got;
    for (;;) {
      auto chunk = run(range.next());
      ASSERT_TRUE(chunk) << chunk.error().to_string();
      if (!*chunk) break;
      ASSERT_FALSE((*chunk)->bytes.empty());
      got += (*chunk)->as_string_view();
    }
    EXPECT_TRUE(got == data.substr(100000, 100000));
    EXPECT_TRUE(range.ended_early());
    EXPECT_EQ(range.early_end_error().message(),
              "remote read of obj in bucket bkt returned no bytes at part offset 100000 before 150000");
    RemoteRange whole_range(ctx, seg, 0, 1000);
    while (true) {
      auto chunk = run(whole_range.next());
      ASSERT_TRUE(chunk && (!*chunk || !(*chunk)->bytes.empty()));
      if (!*chunk) break;
    }
    EXPECT_FALSE(whole_range.ended_early());
  }

  // The object replaced meanwhile: the service's 412, none of the new bytes.
  ASSERT_TRUE(emu_->put_object("bkt", "obj", letters(300000, 'k')));
  auto replaced = read_all(ctx, seg, 0, seg.length);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().status_code(), 412) << replaced.error().to_string();
}

TEST_F(RwRemoteSegmentTest, SegmentOfAnUploadedPart) {
  ASSERT_TRUE(emu_->put_object("bkt", "up", letters(100000, 'z')));  // never read
  auto created = run(timed::create_multipart_upload(core(), "bkt", "up", UniWriteOptions{}, std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string upload_id = created->upload_id;
  const auto upload = [&](char first) {
    const std::string part = letters(200000, first);
    auto done = run(timed::upload_part(core(), "bkt", "up", upload_id, 3, UniChunks{UniChunk::from_string(part)},
                                       static_cast<std::int64_t>(part.size()), std::nullopt));
    EXPECT_TRUE(done) << done.error().to_string();
    return std::pair{part, done ? done->etag : std::string()};
  };
  const auto [part, etag] = upload('b');
  auto owned = context("up");
  auto& ctx = *owned;
  const RemoteSegment seg{"up", etag, upload_id, 3, 200000, 0, 150000};  // the file holds 150000 of it

  cut_bodies(1);
  auto whole = read_all(ctx, seg, 0, seg.length);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_TRUE(*whole == part.substr(0, 150000));
  EXPECT_EQ(emu_->faults().pending(), 0u);
  for (const auto& r : emu_->requests()) {
    if (r.operation != "GetObject") continue;
    EXPECT_NE(r.target.find("uploadId="), std::string::npos) << r.target;
    EXPECT_NE(r.target.find("partNumber=3"), std::string::npos) << r.target;
    EXPECT_EQ(r.header("If-Match").value_or(""), etag);
  }

  (void)upload('q');
  auto replaced = read_all(ctx, seg, 70000, seg.length);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().status_code(), 412) << replaced.error().to_string();
}

}  // namespace
}  // namespace qoz::nc::rw::testing
