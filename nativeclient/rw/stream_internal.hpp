// Small helpers the files of RandomReadWriteStream share (random_read_write_stream.cpp and the
// stream_*.cpp files that hold its flush, background work, close and rebind). Not for other users.
#pragma once

#include "base/clock.hpp"
#include "nativeclient/rw/write_context.hpp"

namespace qoz::nc::rw::stream_detail {

inline UniTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now()); }

// A creation or completion turned down because the write condition no longer holds (the object
// was created or changed by someone else): sending it again cannot succeed. Other failures may
// still be finished by a retry or by the idempotency check of a lost answer.
inline bool refused_for_good(const UniError& error) { return error.status_code() == 412 || error.status_code() == 409; }

inline UniError invalid_status() { return client_error_from_str("invalid write stream status"); }

// Aborts the multipart upload `upload_id` of the stream's object under `key` (one request, counted
// on the stream; the caller holds a permit). A failure is logged and answered with the stream's
// state unchanged; on success the stream forgets the upload when it is still the stream's (its
// attributes version with it) and takes a new idempotency id.
boost::asio::awaitable<UniResult<void>> abort_multipart(WriteContext& context, std::string key, std::string upload_id);

}  // namespace qoz::nc::rw::stream_detail
