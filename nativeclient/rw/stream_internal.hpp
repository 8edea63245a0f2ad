// Small helpers the files of RandomReadWriteStream share (random_read_write_stream.cpp and the
// stream_*.cpp files that hold its flush, background work, close and rebind). Not for other users.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "nativeclient/rw/part_write_stream.hpp"
#include "nativeclient/rw/write_context.hpp"

namespace qoz::nc::rw::stream_detail {

inline UniTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now()); }

// Before a part becomes uploaded: one sent while clean counts as written once, now (a dirty or
// uploaded part keeps its count and time). Answers whether it was clean (its upload record says so).
inline bool count_clean_upload(PartWriteStream& part) {
  if (part.state != PartState::clean) return false;
  part.write_count = 1;
  part.last_write_time = now_utc();
  return true;
}

// After the part was sent into the open multipart upload `upload_id` of `key` (entity tag `etag`,
// `length` bytes; uploaded or copied on the service): on a stream that reads uploaded parts back
// (`recycle_local_cache`), the bytes the part does not hold locally come from that uploaded part
// from now on, not from the base object, which another client may replace before the upload is
// completed. Otherwise a part already read back from the upload follows it to the new copy, and any
// other keeps its source. The caller holds the part's status lock exclusively.
inline void read_back_from_upload(PartWriteStream& part, const WriteContext& context, const std::string& key,
                                  const std::string& upload_id, const std::string& etag, std::int64_t length) {
  if (!context.settings.recycle_local_cache && !(part.source && part.source->in_upload())) return;
  part.source = PartSource{key, etag, length, upload_id, part.part_number};
}

// Whether the part's first `length` bytes are, with no change of the stream's, what the stored
// object `base` holds from the part's start: the part is clean or was committed as that object (a
// part written since, or uploaded into a multipart upload, holds bytes the object may lack), and
// its source is that object reaching exactly `length` bytes into the part (a part cut short reads
// zeros past its source). An empty part at the start of an empty object has no source to read.
// The caller holds the part's status lock.
inline bool part_reads_base(const PartWriteStream& part, const ObjectBase& base, std::int64_t length) {
  const bool settled =
      part.state == PartState::clean || (part.state == PartState::uploaded && part.upload.upload_id.empty());
  if (!settled) return false;
  if (!part.source) return length == 0 && base.size == part.start_offset;
  return !part.source->in_upload() && part.source->key == base.key && part.source->etag == base.etag &&
         part.source->length == length;
}

// Whether the part alone was committed as the whole stored object `base` under `key`, `length`
// bytes long, so that a single-part commit has nothing to send. A multipart completion records each
// of its parts with the whole object's etag: such a part is not the object (a cut back to its
// length must still be stored), and neither is one whose object another commit replaced since.
inline bool part_is_the_object(const PartWriteStream& part, const std::optional<ObjectBase>& base,
                               const std::string& key, std::int64_t length) {
  return part.state == PartState::uploaded && part.upload.key == key && part.upload.upload_id.empty() &&
         part.upload.length == length && base && base->key == key && base->etag == part.upload.etag &&
         base->size == length;
}

// The stored object when it already is the whole content of a stream of several parts, `parts`
// being its valid parts: the size and the key are the object's, and every part reads the object's
// bytes unchanged (each part's status lock is taken shared in turn; a part uploaded into an open
// multipart upload never does). A commit would then only copy the object onto itself: nothing is
// sent, and the object answers. An open upload then holds only parts a truncate removed.
boost::asio::awaitable<std::optional<ObjectBase>> stored_object_if_unchanged(WriteContext& context,
                                                                              const std::vector<PartRef>& parts);

// A creation or completion turned down because the write condition no longer holds (the object
// was created or changed by someone else): sending it again cannot succeed. Other failures may
// still be finished by a retry or by the idempotency check of a lost answer.
inline bool refused_for_good(const UniError& error) { return error.status_code() == 412 || error.status_code() == 409; }

inline UniError invalid_status() { return client_error_from_str("invalid write stream status"); }

// The request options of an upload under the write condition `c`.
inline UniWriteOptions options_for(const WriteCondition& c, const StreamSettings& s) {
  UniWriteOptions o;
  o.content_type = s.upload.content_type;
  o.storage_class = s.storage_class;
  o.canned_acl = s.upload.canned_acl;
  o.sse = s.sse;
  o.forbid_overwrite = c.forbid_overwrite;
  if (!c.if_match.empty()) o.if_match = c.if_match;
  return o;
}

// The encryption of the stored object the service copies from.
inline std::optional<UniSse> source_sse(const StreamSettings& s) { return s.upload.src_sse ? s.upload.src_sse : s.sse; }

// The service's CRC-64 of a body must equal ours; an answer without one (0) is not checked.
std::optional<UniError> crc_mismatch(std::string_view what, std::uint64_t expected, std::uint64_t actual,
                                     std::string_view bucket, std::string_view key);

// The answer of a commit's parallel part sends, gathered in part order: the first error of a part
// that failed itself (a refusal of the service, a local failure, a task cancelled or lost). A part
// that stood back because another part had already failed the stream answers only when no part
// failed itself: its refusal repeats the failure's text but not its status, and the caller must see
// the service's refusal (a 412 is a stale file, not an I/O error) whichever task ran first.
class PartErrors {
 public:
  void add(UniError error, bool stood_back) {
    auto& slot = stood_back ? stood_back_ : own_;
    if (!slot) slot = std::move(error);
  }
  std::optional<UniError> answer() && { return own_ ? std::move(own_) : std::move(stood_back_); }

 private:
  std::optional<UniError> own_;
  std::optional<UniError> stood_back_;
};

// Aborts the multipart upload `upload_id` of the stream's object under `key` (one request, counted
// on the stream; the caller holds a permit). A failure is logged and answered with the stream's
// state unchanged; on success the stream forgets the upload when it is still the stream's (its
// attributes version with it) and takes a new idempotency id.
boost::asio::awaitable<UniResult<void>> abort_multipart(WriteContext& context, std::string key, std::string upload_id);

}  // namespace qoz::nc::rw::stream_detail
