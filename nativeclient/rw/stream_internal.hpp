// Small helpers the files of RandomReadWriteStream share (random_read_write_stream.cpp and the
// stream_*.cpp files that hold its flush, background work, close and rebind). Not for other users.
#pragma once

#include "base/clock.hpp"
#include "nativeclient/rw/write_context.hpp"

namespace qoz::nc::rw::stream_detail {

inline UniTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now()); }

inline UniError invalid_status() { return client_error_from_str("invalid write stream status"); }

}  // namespace qoz::nc::rw::stream_detail
