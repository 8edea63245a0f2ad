// Remote segments: where a part's bytes live in the service when they are not held locally, and
// the reader of those bytes.
//
// A segment is read through a ReadStream opened on its whole source (open_remote_segment) with
// the source's size and entity tag known: every GET is a range of the source carrying that entity
// tag as If-Match, so a source replaced meanwhile fails the read with the service's 412 and never
// feeds it other bytes. A body that breaks is asked again for the rest of its window, as often as
// the client's read settings allow (kRemoteReadRetries under the defaults); a source shorter than
// the segment, or a body that ends early, fails the read, never answers fewer bytes. A segment of
// a part still in the stream's open multipart upload reads that uploaded part instead of the
// object. The stream uses no local read cache.
//
// The stream's windows are the caller's chunk size long, from the first byte read on: a fill asks
// for the part's length, the streamed upload body for the part size, so one window holds the rest
// of the part and a part is fetched in one GET. A window is cut only by the source's end, not by
// the part's: one that starts inside a part that is not the source's last runs past the part's
// end (its extra bytes are fetched and dropped unread). The stream fetches only when read, and
// reads ahead (into the following parts as well) as any read stream does.
//
// RemoteRange reads [start, end) of one segment in order, part-relative, never past the segment's
// end. Further ranges of the segment, each after the one before, are read through the same stream
// (move_to): the stream skips the bytes in between, so the remote pieces of one body or one fill
// that lie in one window take one GET (a jump further than the stream skips starts a new window
// there). It opens its stream on the first next() and closes it once the segment is read to its
// end, a read fails, or finish() is called; dropped earlier, the stream's fetching stops by
// itself. Memory: the chunks of the stream's windows in flight, charged to the client's
// memory-buffer quota.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/services/client_core.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {
class ReadStream;
}

namespace qoz::nc::rw {

class WriteContext;

inline constexpr int kRemoteReadRetries = static_cast<int>(kDefaultBodyRetries);

// Where the part's remote bytes live: part byte p (p < length) is the remote byte offset + p of
// `key` (entity tag `etag`), or of part `part_number` of upload `upload_id` when one is named
// (`etag` is then the uploaded part's).
struct RemoteSegment {
  std::string key;
  std::string etag;
  std::optional<std::string> upload_id;
  std::int64_t part_number = 0;
  std::int64_t source_size = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;  // at least 1
};

// A read stream over the segment's whole source, not started (the first read fetches): sized by
// the source's size and conditioned by its entity tag, fetching windows of `chunk_size` (below 1:
// the client's read chunk size). Sends nothing and never fails.
std::shared_ptr<ReadStream> open_remote_segment(const RemoteSegment& segment, const WriteContext& context,
                                                std::int64_t chunk_size);

// An error of a part's data step: logged at error level with the stream's prefix, handed back
// without it.
UniError logged_stream_error(std::string_view text);

class RemoteRange {
 public:
  // `chunk_size`: the stream's window length (open_remote_segment).
  RemoteRange(WriteContext& context, RemoteSegment segment, std::int64_t chunk_size, std::int64_t start,
              std::int64_t end);
  ~RemoteRange();
  RemoteRange(const RemoteRange&) = delete;
  RemoteRange& operator=(const RemoteRange&) = delete;

  // The next bytes of the range in order (never past its end), none once it is read whole, and
  // none as well when the source's bytes end before the range does: ended_early() then tells
  // (early_end_error() is the error of it for a caller with nothing more to say). A read that
  // answers an empty chunk made no progress: the empty chunk is handed on as it came, once (the
  // caller reports it and stops); the range counts as ended early from then on.
  boost::asio::awaitable<UniResult<std::optional<UniChunk>>> next();
  // Goes on with [start, end) of the same segment; start is at or after the position.
  void move_to(std::int64_t start, std::int64_t end) noexcept;
  // Closes the stream (the caller reads no more).
  boost::asio::awaitable<void> finish() { return close(); }
  std::int64_t position() const noexcept { return pos_; }
  bool ended_early() const noexcept { return ended_early_; }
  // "remote read of {key} in bucket {bucket} returned no bytes at part offset {pos} before {end}",
  // logged at error level before it is handed back.
  UniError early_end_error() const;

 private:
  boost::asio::awaitable<void> close();

  WriteContext& context_;
  RemoteSegment segment_;
  std::int64_t chunk_size_;
  std::int64_t pos_;
  std::int64_t end_;
  std::shared_ptr<ReadStream> stream_;
  bool ended_early_ = false;
};

}  // namespace qoz::nc::rw
