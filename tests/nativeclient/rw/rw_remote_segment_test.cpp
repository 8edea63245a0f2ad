// Remote segments read through a read stream: a segment of the object and of an uploaded part of
// the stream's open upload are read whole, a cut body is resumed, a replaced source fails with 412
// and a source shorter than its segment fails rather than answering fewer bytes.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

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
  // The bytes of [start, end) of the segment, each piece checked to follow the one before; the
  // stream's windows are the segment's length, as a fill of the whole part asks.
  UniResult<std::string> read_all(WriteContext& ctx, const RemoteSegment& seg, std::int64_t start, std::int64_t end) {
    RemoteRange range(ctx, seg, seg.length, start, end);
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
    RemoteRange range(ctx, cut, cut.length, 0, cut.length);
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
    RemoteRange whole_range(ctx, seg, seg.length, 0, 1000);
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

// The GETs of a part's missing bytes: a read's fill asks the part's source in windows of the
// part's length in the file, the streamed body of a forced upload in windows of the part size,
// each window from the first missing byte on and cut only by the source's end. So a window that
// starts inside a part that is not its source's last runs past the part's end, and one GET brings
// every missing piece of the part. Every GET carries the source's entity tag as If-Match, and one
// of an uploaded part names that part of the open upload. Besides the GET the bytes need, only the
// read stream's read-ahead windows after it may be asked for (whether they are depends on the
// pieces the body arrives in).
TEST_F(RwRemoteSegmentTest, GetsOfAPartsMissingBytes) {
  constexpr std::int64_t P = 1024 * 1024;  // big enough for the fills to read ahead
  constexpr std::int64_t kSize = 4 * P + P / 2;  // five parts, the last one half
  struct Case {
    const char* name;
    bool uploaded;          // the part's source is its own copy in the stream's open upload
    std::int64_t truncate;  // the file is cut to this size first (0: not)
    std::int64_t part;      // 100 bytes are written into this part, which is then read whole
    std::int64_t written;   // the part offset of those bytes (-1: nothing is written)
    bool forced;            // the forced close sends the part as a stream instead of a read
    std::int64_t first;     // the Range of the GET the missing bytes need
    std::int64_t last;
  };
  const Case cases[] = {
      {"middle-part-written-at-its-front", false, 0, 3, 0, false, 2 * P + 100, 3 * P + 99},
      {"middle-part-nothing-local", false, 0, 3, -1, false, 2 * P, 3 * P - 1},
      {"middle-part-written-inside", false, 0, 3, 100, false, 2 * P, 3 * P - 1},
      {"last-part-written-at-its-front", false, 0, 5, 0, false, 4 * P + 100, kSize - 1},
      {"file-cut-inside-the-last-part", false, 4 * P + P / 4, 5, 0, false, 4 * P + 100, 4 * P + P / 4 + 99},
      {"forced-middle-part", false, 0, 3, 0, true, 2 * P + 100, 3 * P + 99},
      {"forced-file-cut-inside-the-last-part", false, 4 * P + P / 4, 5, 0, true, 4 * P + 100, kSize - 1},
      {"uploaded-part-written-at-its-front", true, 0, 3, 0, false, 100, P - 1},
  };
  for (const auto& c : cases) {
    const std::string key = fmt::format("windows/{}", c.name);
    SCOPED_TRACE(key);
    std::string model = letters(static_cast<std::size_t>(kSize));
    auto settings = context_settings(P);
    settings.recycle_local_cache = c.uploaded;
    RandomWriteStreamContext ctx(settings);
    std::string etag;
    std::int64_t source_size = kSize;
    RandomReadWriteStreamRef s;
    if (c.uploaded) {
      // Parts 1 to 4 go into the open upload and give up their local files.
      s = open(ctx, key);
      ASSERT_TRUE(write(s, 0, model));
      open_upload(s);
      ASSERT_TRUE(run(ctx.run_flush_pass()));
      ASSERT_EQ(run(s->force_recycle_uploaded_part_local_cache()).value(), 4u);
      // The service's entity tag of a part is that of an object of the same bytes.
      const auto part_bytes = model.substr(static_cast<std::size_t>((c.part - 1) * P), P);
      ASSERT_TRUE(emu_->put_object("bkt", key + "-same-bytes", part_bytes));
      etag = etag_of(key + "-same-bytes");
      source_size = P;
    } else {
      ASSERT_TRUE(emu_->put_object("bkt", key, model));
      etag = etag_of(key);
      s = open(ctx, key);
    }
    ASSERT_TRUE(s);
    if (c.truncate > 0) {
      ASSERT_TRUE(run(s->async_truncate(c.truncate)));
      model.resize(static_cast<std::size_t>(c.truncate));
    }
    const std::int64_t start = (c.part - 1) * P;
    if (c.written >= 0) {
      ASSERT_TRUE(write(s, start + c.written, std::string(100, '#')));
      model.replace(static_cast<std::size_t>(start + c.written), 100, std::string(100, '#'));
    }
    emu_->clear_requests();
    if (c.forced) {
      auto closed = run(s->force_async_close_and_recycle());
      ASSERT_TRUE(closed) << closed.error().to_string();
      EXPECT_TRUE(stored(key) == model);
    } else {
      const auto length = std::min<std::int64_t>(P, std::ssize(model) - start);
      EXPECT_TRUE(read(s, start, length) == model.substr(static_cast<std::size_t>(start), length));
    }

    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const auto& r : emu_->requests()) {
      if (r.method != "GET" || r.operation != "GetObject" || r.key != key) continue;
      EXPECT_EQ(r.header("If-Match").value_or(""), etag) << r.target;
      EXPECT_EQ(r.target.find("uploadId=" + s->write_context()->upload_id()) != std::string::npos, c.uploaded)
          << r.target;
      if (c.uploaded) {
        EXPECT_NE(r.target.find(fmt::format("partNumber={}", c.part)), std::string::npos) << r.target;
      }
      std::int64_t first = -1;
      std::int64_t last = -1;
      const auto range = r.header("Range").value_or("");
      ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%" SCNd64 "-%" SCNd64, &first, &last), 2) << range;
      ranges.emplace_back(first, last);
    }
    std::ranges::sort(ranges);
    // The read-ahead windows that may follow the one the bytes need, cut at the source's end.
    std::vector<std::pair<std::int64_t, std::int64_t>> allowed{{c.first, c.last}};
    const std::int64_t window = c.last - c.first + 1;
    for (std::int64_t at = c.first + window; at < source_size; at += window) {
      allowed.emplace_back(at, std::min(at + window, source_size) - 1);
    }
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front(), allowed.front());
    EXPECT_TRUE(std::ranges::adjacent_find(ranges) == ranges.end());
    for (const auto& got : ranges) {
      EXPECT_TRUE(std::ranges::find(allowed, got) != allowed.end()) << got.first << "-" << got.second;
    }
    (void)run(ctx.close());
  }
}

}  // namespace
}  // namespace qoz::nc::rw::testing
