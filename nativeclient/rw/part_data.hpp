// Part data: which bytes of a part are held locally, which read as zero, and where in the service
// the rest lives (the reader of those remote bytes, RemoteRange, is in remote_segment.hpp).
//
// Every position here is part-relative (0 is the part's first byte) and every range half-open.
// The functions are plain computations on values; their callers hold the part's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/rw/remote_segment.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc::rw {

class RangeSet;
class WriteContext;

struct PartSource;

// The segment of `source` for a part starting at object position `range_start` whose first
// `part_len` bytes are asked for; none when the source holds none of them.
std::optional<RemoteSegment> part_segment(const std::optional<PartSource>& source, std::int64_t range_start,
                                          std::int64_t part_len);

enum class PieceKind : std::uint8_t { local, from_remote, zero };
struct PartPiece {
  PieceKind kind = PieceKind::zero;
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const PartPiece&, const PartPiece&) = default;
};
struct PiecePlan {
  std::vector<PartPiece> pieces;  // ascending, contiguous, covering [0, part_len)
  bool needs_remote = false;
};

// Splits [0, part_len) into local, remote and zero pieces: `covered` wins over `zeroed` where they
// overlap; gaps below remote_len come from the remote segment, gaps beyond it are zero.
PiecePlan coverage_plan(const RangeSet& covered, const RangeSet& zeroed, std::int64_t part_len,
                        std::int64_t remote_len);
// Bytes of [offset, offset + len) that no range of `list` covers.
std::int64_t coverage_missing_len(const RangeSet& list, std::int64_t offset, std::int64_t len);
bool coverage_union_covers(const RangeSet& covered, const RangeSet& zeroed, std::int64_t offset, std::int64_t len);

// The error of a part whose bytes lie only in a part of the open multipart upload when the stream
// may not read uploaded parts back (logged here). Every stream here may, so nothing meets it.
UniError remote_part_unsupported(const WriteContext& context, std::int64_t part_number);

// The end-of-coverage check made before a part is uploaded from its local data.
UniResult<void> check_part_coverage(const RangeSet& covered, const RangeSet& zeroed, std::int64_t expected,
                                    std::string_view bucket, std::string_view key);

}  // namespace qoz::nc::rw
