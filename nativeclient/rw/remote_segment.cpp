#include "nativeclient/rw/remote_segment.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "nativeclient/read/read_stream.hpp"
#include "nativeclient/rw/write_context.hpp"
#include "nativeclient/services/common.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;

std::shared_ptr<ReadStream> open_remote_segment(const RemoteSegment& segment, const WriteContext& context,
                                                std::int64_t chunk_size) {
  const StreamSettings& s = context.settings;
  ReadStreamConfig c;
  c.object_info_known = true;
  // The whole source: its windows are cut at the source's end only.
  c.object_size = static_cast<std::uint64_t>(std::max<std::int64_t>(segment.source_size, 0));
  c.etag = segment.etag;
  c.bucket = s.bucket;
  c.key = segment.key;
  if (segment.upload_id) {
    // The stream's own upload: its parts carry the stream's encryption; no version id.
    c.uploaded_part = UploadedPartRef{*segment.upload_id, segment.part_number};
    c.sse = s.sse;
  } else {
    // The stored object, as the service's copies from it name its encryption.
    c.sse = s.upload.src_sse ? s.upload.src_sse : s.sse;
  }
  c.block_cache = nullptr;  // never through the local read cache
  c.chunk_size = chunk_size;
  c.check_crc = s.client->read.verify_crc64;
  return open_object_read_stream(s.client, std::move(c));
}

UniError logged_stream_error(std::string_view text) {
  QLOG(error, common_log_target(), fmt::format("[random_read_write_stream] {}", text),
       base::log::kv("module", kStreamLogModule));
  return client_error_from_str(text);
}

UniError RemoteRange::early_end_error() const {
  return logged_stream_error(fmt::format("remote read of {} in bucket {} returned no bytes at part offset {} before {}",
                                         segment_.key, context_.settings.bucket, pos_, end_));
}

RemoteRange::RemoteRange(WriteContext& context, RemoteSegment segment, std::int64_t chunk_size, std::int64_t start,
                         std::int64_t end)
    : context_(context),
      segment_(std::move(segment)),
      chunk_size_(chunk_size),
      pos_(start),
      end_(std::min(end, segment_.length)) {}

void RemoteRange::move_to(std::int64_t start, std::int64_t end) noexcept {
  pos_ = std::max(pos_, start);
  end_ = std::min(end, segment_.length);
}

// A stream still open here was abandoned half way: dropping it stops its fetching.
RemoteRange::~RemoteRange() = default;

awaitable<void> RemoteRange::close() {
  if (!stream_) co_return;
  co_await stream_->close();
  stream_.reset();
}

awaitable<UniResult<std::optional<UniChunk>>> RemoteRange::next() {
  using Out = UniResult<std::optional<UniChunk>>;
  if (pos_ >= end_ || ended_early_) {
    if (pos_ >= segment_.length || ended_early_) co_await close();
    co_return Out(std::nullopt);
  }
  if (!stream_) stream_ = open_remote_segment(segment_, context_, chunk_size_);
  auto got = co_await stream_->read(segment_.offset + pos_, end_ - pos_, true);
  if (!got) {
    co_await close();
    co_return std::unexpected(std::move(got.error()));
  }
  if (!*got) {
    // The stream is sized by the segment's source: no bytes where the segment places its own means
    // the source is not what the segment says.
    co_await close();
    ended_early_ = true;
    co_return Out(std::nullopt);
  }
  if ((*got)->bytes.empty()) {
    // Asking again would answer the same: the caller is told, and nothing more is read.
    co_await close();
    ended_early_ = true;
    co_return Out(std::move(**got));
  }
  UniChunk chunk = std::move(**got);
  const auto room = static_cast<std::size_t>(end_ - pos_);
  if (chunk.bytes.size() > room) chunk.bytes = chunk.bytes.first(room);
  pos_ += static_cast<std::int64_t>(chunk.bytes.size());
  if (pos_ >= segment_.length) co_await close();
  co_return Out(std::move(chunk));
}

}  // namespace qoz::nc::rw
