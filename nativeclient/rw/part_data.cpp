#include "nativeclient/rw/part_data.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "nativeclient/rw/part_write_stream.hpp"
#include "nativeclient/rw/random_write_stream_context.hpp"

namespace qoz::nc::rw {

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
    seg.source_size = std::max(source->object_size, source->length);
    seg.offset = 0;
  } else {
    // The object's size, as far as it is known: at least the end of the part's bytes in it.
    seg.source_size = std::max(source->object_size, range_start + source->length);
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

UniError remote_part_unsupported(const WriteContext& context, std::int64_t part_number) {
  const std::string key = context.key();
  const auto text = fmt::format(
      "get uploaded part is not supported, but part {} requires remote uploaded part read, stream_id={}, bucket={}, "
      "key={}",
      part_number, stream_id(context.settings.bucket, key, context.settings.stream_number), context.settings.bucket,
      key);
  QLOG(error, common_log_target(), fmt::format("[random_read_write_stream] {}", text),
       base::log::kv("module", kStreamLogModule));
  return client_error_from_str(text);
}

UniResult<void> check_part_coverage(const RangeSet& covered, const RangeSet& zeroed, std::int64_t expected,
                                    std::string_view bucket, std::string_view key) {
  std::int64_t max_end = 0;
  if (!covered.empty()) max_end = std::max(max_end, covered.ranges().rbegin()->second);
  if (!zeroed.empty()) max_end = std::max(max_end, zeroed.ranges().rbegin()->second);
  if (max_end >= expected) return {};
  const auto text = fmt::format("part inner data max covered end {} is less than expected size {}, bucket {}, key {}",
                                max_end, expected, bucket, key);
  QLOG(error, common_log_target(), fmt::format("[part_data] {}", text), base::log::kv("module", kStreamLogModule));
  return std::unexpected(client_error_from_str(text));
}

}  // namespace qoz::nc::rw
