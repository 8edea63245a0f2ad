// Small helpers the files of RandomReadWriteStream share (random_read_write_stream.cpp and the
// stream_*.cpp files that hold its flush, background work, close and rebind). Not for other users.
#pragma once

#include <optional>

#include "base/clock.hpp"
#include "nativeclient/rw/write_context.hpp"

namespace qoz::nc::rw::stream_detail {

inline UniTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now()); }

inline UniError invalid_status() { return client_error_from_str("invalid write stream status"); }

// The status gate of a flush or close: closed and detached answer their record (a pending
// writeback close is served by it), aborted and invalid refuse, opened and pending delete go on.
inline std::optional<UniResult<CloseRecord>> flush_gate(WriteContext& context) {
  const auto s = context.status();
  switch (s.kind) {
    case StreamStatus::Kind::closed:
    case StreamStatus::Kind::detached:
      context.clear_writeback_request();
      return UniResult<CloseRecord>(s.record);
    case StreamStatus::Kind::aborted:
    case StreamStatus::Kind::invalid:
      return UniResult<CloseRecord>(std::unexpected(invalid_status()));
    case StreamStatus::Kind::opened:
    case StreamStatus::Kind::pending_delete:
      break;
  }
  return std::nullopt;
}

}  // namespace qoz::nc::rw::stream_detail
