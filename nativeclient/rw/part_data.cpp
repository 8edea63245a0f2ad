#include "nativeclient/rw/part_data.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "nativeclient/rw/part_write_stream.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;

std::optional<RemoteSegment> part_segment(const std::optional<PartSource>& source, std::int64_t range_start,
                                          std::int64_t part_len) {
  if (!source || part_len <= 0) return std::nullopt;
  // A source's length counts the part's bytes it holds from the part's first byte.
  if (source->length <= 0) return std::nullopt;
  RemoteSegment seg;
  seg.key = source->key;
  seg.etag = source->etag;
  seg.length = std::min(source->length, part_len);
  if (source->in_upload()) {
    seg.upload_id = source->upload_id;
    seg.part_number = source->part_number;
    seg.source_size = source->length;
    seg.offset = 0;
  } else {
    seg.source_size = range_start + source->length;
    seg.offset = range_start;
  }
  return seg;
}

PiecePlan coverage_plan(const RangeSet& covered, const RangeSet& zeroed, std::int64_t part_len,
                        std::int64_t remote_len) {
  PiecePlan plan;
  if (part_len <= 0) return plan;
  const std::int64_t remote = std::max<std::int64_t>(remote_len, 0);
  std::vector<PartPiece> tagged;
  for (const auto& [s, e] : covered.ranges()) tagged.push_back({PieceKind::local, s, e});
  for (const auto& [s, e] : zeroed.ranges()) tagged.push_back({PieceKind::zero, s, e});
  std::stable_sort(tagged.begin(), tagged.end(), [](const PartPiece& a, const PartPiece& b) { return a.start < b.start; });
  auto gap = [&](std::int64_t from, std::int64_t to) {
    if (from < remote) {
      plan.pieces.push_back({PieceKind::from_remote, from, std::min(remote, to)});
      plan.needs_remote = true;
      if (remote < to) plan.pieces.push_back({PieceKind::zero, remote, to});
    } else {
      plan.pieces.push_back({PieceKind::zero, from, to});
    }
  };
  std::int64_t pos = 0;
  for (const auto& t : tagged) {
    if (t.end <= pos) continue;
    if (t.start >= part_len) break;
    if (t.start > pos) gap(pos, t.start);
    const std::int64_t from = std::max(pos, t.start);
    const std::int64_t to = std::min(t.end, part_len);
    if (from < to) plan.pieces.push_back({t.kind, from, to});
    if (t.end >= part_len) return plan;
    pos = t.end;
  }
  if (pos < part_len) gap(pos, part_len);
  return plan;
}

std::int64_t coverage_missing_len(const RangeSet& list, std::int64_t offset, std::int64_t len) {
  if (len <= 0) return 0;
  const std::int64_t end = offset + len;
  std::int64_t cur = offset;
  std::int64_t missing = 0;
  for (const auto& [s, e] : list.ranges()) {
    if (e <= cur) continue;
    if (s >= end) break;
    if (s > cur) missing += s - cur;
    if (e >= end) return missing;
    cur = e;
  }
  if (cur < end) missing += end - cur;
  return missing;
}

bool coverage_union_covers(const RangeSet& covered, const RangeSet& zeroed, std::int64_t offset, std::int64_t len) {
  if (len <= 0) return true;
  RangeSet both = covered;
  for (const auto& [s, e] : zeroed.ranges()) both.add(s, e);
  return both.covers(offset, offset + len);
}

UniResult<void> check_part_coverage(const RangeSet& covered, const RangeSet& zeroed, std::int64_t expected,
                                    std::string_view bucket, std::string_view key) {
  std::int64_t max_end = 0;
  if (!covered.empty()) max_end = std::max(max_end, covered.ranges().rbegin()->second);
  if (!zeroed.empty()) max_end = std::max(max_end, zeroed.ranges().rbegin()->second);
  if (max_end >= expected) return {};
  const auto text = fmt::format("part inner data max covered end {} is less than expected size {}, bucket {}, key {}",
                                max_end, expected, bucket, key);
  QLOG(error, kLogTarget, fmt::format("[part_data] {}", text));
  return std::unexpected(client_error_from_str(text));
}

UniError remote_part_unsupported(std::int64_t part_number, std::string_view stream_id, std::string_view bucket,
                                 std::string_view key) {
  const auto text = fmt::format(
      "get uploaded part is not supported, but part {} requires remote uploaded part read, stream_id={}, bucket={}, "
      "key={}",
      part_number, stream_id, bucket, key);
  QLOG(error, kLogTarget, fmt::format("[random_read_write_stream] {}", text));
  return client_error_from_str(text);
}

// ---- RemoteRange

RemoteRange::RemoteRange(WriteContext& context, RemoteSegment segment, std::int64_t start, std::int64_t end)
    : context_(context), segment_(std::move(segment)), pos_(start), end_(std::min(end, segment_.length)) {}

RemoteRange::~RemoteRange() = default;

awaitable<UniResult<void>> RemoteRange::open() {
  const auto& s = context_.settings;
  const std::int64_t first = segment_.offset + pos_;
  const std::int64_t last = segment_.offset + end_ - 1;
  std::optional<std::string> range = fmt::format("bytes={}-{}", first, last);
  std::optional<std::string> if_match = segment_.etag;
  const RequestTally tally{context_};
  UniResult<UniGetObjectOutput> got;
  if (segment_.upload_id) {
    got = co_await timed::get_uploaded_part(s.client, s.bucket, segment_.key, *segment_.upload_id,
                                            segment_.part_number, std::move(if_match), std::move(range), s.sse);
  } else {
    got = co_await timed::get_object(s.client, s.bucket, segment_.key, std::nullopt, std::move(if_match),
                                     std::move(range), s.sse);
  }
  if (!got) co_return std::unexpected(std::move(got.error()));
  // Only a partial answer is the range asked for; a whole-object answer is it only when the range
  // is the whole object.
  const bool whole = first == 0 && last + 1 == segment_.source_size;
  if (got->status_code != 206 && !(whole && got->status_code == 200)) {
    co_return std::unexpected(client_error_from_str(fmt::format(
        "remote read of {} at bytes {}-{} answered status {}", segment_.key, first, last, got->status_code)));
  }
  body_ = std::move(got->body);
  co_return UniResult<void>{};
}

awaitable<UniResult<std::optional<UniChunk>>> RemoteRange::next() {
  using Out = UniResult<std::optional<UniChunk>>;
  while (pos_ < end_) {
    if (!body_) {
      auto opened = co_await open();
      if (!opened) co_return std::unexpected(std::move(opened.error()));
    }
    auto got = co_await body_->next();
    if (!got || !*got) {
      body_.reset();
      const std::string why = !got ? got.error().to_string() : std::string("the body ended early");
      if (retries_left_ > 0) {
        --retries_left_;
        QLOG(warn, kLogTarget, "[random_read_write_stream] remote read broke off, asking again for the rest",
             base::log::kv("bucket", context_.settings.bucket), base::log::kv("remote_key", segment_.key),
             base::log::kv("pos", pos_), base::log::kv("end", end_), base::log::kv("error", why));
        continue;
      }
      co_return std::unexpected(client_error_from_str(fmt::format(
          "read object [{}] in bucket [{}] failed at part offset {} of [{}, {}), {}", segment_.key,
          context_.settings.bucket, pos_, pos_, end_, why)));
    }
    UniChunk chunk = std::move(**got);
    const auto room = static_cast<std::size_t>(end_ - pos_);
    if (chunk.bytes.size() > room) chunk.bytes = chunk.bytes.first(room);
    if (chunk.bytes.empty()) continue;
    pos_ += static_cast<std::int64_t>(chunk.bytes.size());
    co_return Out(std::move(chunk));
  }
  body_.reset();
  co_return Out(std::nullopt);
}

}  // namespace qoz::nc::rw
