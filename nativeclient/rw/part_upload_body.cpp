// The upload bodies of a part: its local data as a file or one memory copy, or a stream pulled
// piece by piece from its local ranges, its source and zeros (PartBodyStream); and the part
// uploads and whole-object puts that send them, with their failure lines.
#include "nativeclient/rw/part_write_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "base/unique_fd.hpp"
#include "nativeclient/rw/part_data.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/services/staging.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;



// The body of an upload that the local data could not hold whole: local ranges, source bytes and
// zeros in order, pulled piece by piece as the request sends them, with the CRC-64 of what was
// handed out. The caller holds the part's lock for the life of the request.
class PartBodyStream final : public UniByteStream {
 public:
  PartBodyStream(PartWriteStream& part, std::int64_t length, std::shared_ptr<std::uint64_t> crc)
      : part_(part), crc_(std::move(crc)) {
    segment_ = part_segment(part.source, part.start_offset, length);
    plan_ = coverage_plan(part.local, part.zeroed, length, segment_ ? segment_->length : 0);
  }

  awaitable<UniResult<std::optional<UniChunk>>> next() override {
    using Out = UniResult<std::optional<UniChunk>>;
    if (!file_checked_) {
      // The part file is opened before the walk: a file that cannot be opened fails the body
      // before any piece is sent or the source's bytes are asked for.
      file_checked_ = true;
      const bool reads_file =
          !part_.memory_ && part_.readers_ &&
          std::any_of(plan_.pieces.begin(), plan_.pieces.end(), [](const PartPiece& p) { return p.kind == PieceKind::local; });
      if (reads_file) {
        auto opened = co_await read_local(0, {});
        if (!opened) co_return std::unexpected(std::move(opened.error()));
      }
    }
    while (index_ < plan_.pieces.size()) {
      const auto& piece = plan_.pieces[index_];
      if (pos_ < piece.start) pos_ = piece.start;
      if (pos_ >= piece.end) {
        ++index_;
        continue;
      }
      UniChunk chunk;
      if (piece.kind == PieceKind::zero) {
        // Zeros of a body: views of up to 1 MiB of one shared buffer.
        const auto zeros = zero_bytes_1mib();
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(piece.end - pos_, std::ssize(zeros)));
        chunk.bytes = zeros.first(n);
      } else if (piece.kind == PieceKind::local) {
        if (!part_.memory_ && !part_.readers_) {
          co_return std::unexpected(client_error_from_str("local file is missing for force recycle upload"));
        }
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(piece.end - pos_, kLocalPiece));
        auto buffer = std::make_shared<std::vector<std::byte>>(n);
        auto got = co_await read_local(pos_, *buffer);
        if (!got) co_return std::unexpected(std::move(got.error()));
        chunk.bytes = std::span<const std::byte>(buffer->data(), n);
        chunk.owner = std::move(buffer);
      } else {
        // One stream for all the remote pieces of the body, in windows of the part size: the first
        // window, from the first remote piece on, covers every later one.
        if (!remote_) {
          remote_ = std::make_unique<RemoteRange>(*part_.context, *segment_, part_.context->part_size(), pos_,
                                                  piece.end);
          remote_piece_ = index_;
        } else if (remote_piece_ != index_) {
          remote_->move_to(pos_, piece.end);
          remote_piece_ = index_;
        }
        const std::int64_t position = segment_->offset + pos_;
        auto got = co_await remote_->next();
        if (!got) {
          QLOG(error, common_log_target(),
               fmt::format("[random_read_write_stream] force recycle read remote failed, stream_id={} bucket={} "
                           "key={} remote_key={} version_id={} etag_obj_size={} stream_offset={} remaining={} "
                           "seg=[{}, {}) err={}",
                           part_.stream_id(), part_.context->settings.bucket, part_.context->key(), segment_->key, segment_->etag,
                           segment_->source_size, position, piece.end - pos_, piece.start, piece.end,
                           got.error().to_string()), base::log::kv("module", kStreamLogModule));
          co_return std::unexpected(std::move(got.error()));
        }
        if (!*got || (**got).bytes.empty()) {
          // The object's bytes ended early (a range read whole moves on to the next piece before it
          // is asked again), or the read would make no progress: the body stops.
          const auto text =
              !*got ? fmt::format("unexpected EOF when reading remote segment [{}, {}), stream_id={} bucket={} key={} "
                                  "remote_key={} version_id={} obj_size={} stream_offset={}",
                                  piece.start, piece.end, part_.stream_id(), part_.context->settings.bucket,
                                  part_.context->key(), segment_->key, segment_->etag, segment_->source_size, position)
                    : fmt::format("remote segment [{}, {}) returned empty chunk at pos {}, aborting to avoid infinite "
                                  "loop, stream_id={} bucket={} key={} remote_key={} version_id={} obj_size={} "
                                  "stream_offset={}",
                                  piece.start, piece.end, pos_, part_.stream_id(), part_.context->settings.bucket,
                                  part_.context->key(), segment_->key, segment_->etag, segment_->source_size,
                                  position);
          QLOG(error, common_log_target(), fmt::format("[random_read_write_stream] {}", text), base::log::kv("module", kStreamLogModule));
          co_return std::unexpected(client_error_from_str(text));
        }
        chunk = std::move(**got);
      }
      pos_ += static_cast<std::int64_t>(chunk.bytes.size());
      *crc_ = base::crc64_update(*crc_, chunk.bytes);
      co_return Out(std::move(chunk));
    }
    if (remote_) co_await remote_->finish();
    co_return Out(std::nullopt);
  }

 private:
  // Bytes of the part's local data. The body reports a failure only through its own error: a
  // part file that cannot be opened counts "qozclient.open.file.failed"; nothing is logged here
  // (the upload's failure line names the error) and a failed read counts nothing.
  awaitable<UniResult<void>> read_local(std::int64_t at, std::span<std::byte> out) {
    if (part_.memory_) {
      part_.copy_from_memory(at, out);
      co_return UniResult<void>{};
    }
    const auto& s = part_.context->settings;
    auto read = co_await part_.readers_->read_range(s.client->blocking, at, at + static_cast<std::int64_t>(out.size()),
                                                    out, 0, out.size());
    if (read) co_return UniResult<void>{};
    if (read.error().step == LocalReaderPool::ReadFailure::Step::open && s.client->metrics) {
      co_await count_local_file_failure(*s.client->metrics, "qozclient.open.file.failed", s.bucket);
    }
    // A part file shorter than its ranges: the body names it in its own words.
    if (read.error().step == LocalReaderPool::ReadFailure::Step::read && read.error().error.message() == kShortReadText) {
      co_return std::unexpected(client_error_from_str("early eof"));
    }
    co_return std::unexpected(std::move(read.error().error));
  }

  static constexpr std::int64_t kLocalPiece = 1 << 20;
  PartWriteStream& part_;
  std::shared_ptr<std::uint64_t> crc_;
  std::optional<RemoteSegment> segment_;
  PiecePlan plan_;
  std::size_t index_ = 0;
  std::int64_t pos_ = 0;
  std::unique_ptr<RemoteRange> remote_;
  std::size_t remote_piece_ = 0;   // the piece remote_ reads
  bool file_checked_ = false;       // the part file was opened before the first piece
};

struct PartWriteStream::Body {
  std::optional<std::string> file;   // the staging file's first `length` bytes
  std::optional<UniChunks> chunks;   // a copy of the memory part's bytes
  UniBody stream;                    // pulled from local data, source and zeros
  std::shared_ptr<std::uint64_t> crc = std::make_shared<std::uint64_t>(0);  // of the bytes sent
};

awaitable<UniResult<PartWriteStream::Body>> PartWriteStream::body_for_upload(std::int64_t length, BodyMode mode,
                                                                             std::string_view op) {
  Body body;
  if (length <= 0) {
    body.chunks.emplace();
    co_return body;
  }
  if (mode == BodyMode::forced || mode == BodyMode::forced_stream) {
    // Nothing is added to the local data: the local bytes when they hold the whole part, else a
    // stream of local ranges, source bytes and zeros.
    if (mode == BodyMode::forced_stream || !local.covers(0, length)) {
      body.stream = std::make_unique<PartBodyStream>(*this, length, body.crc);
      co_return body;
    }
    co_return co_await local_body(length, op);
  }
  auto filled = co_await fill(length, true);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  if (!*filled) {
    if (mode == BodyMode::give_way) co_return std::unexpected(yield_for_gc());
    // No room for the part's file and no more giving way: the same bytes go as a stream of local
    // ranges, source and zeros rather than waiting for room that nothing may free.
    body.stream = std::make_unique<PartBodyStream>(*this, length, body.crc);
    co_return body;
  }
  co_return co_await local_body(length, op);
}

awaitable<UniResult<PartWriteStream::Body>> PartWriteStream::local_body(std::int64_t length, std::string_view op) {
  Body body;
  // The ranges must reach the length sent: an upload never carries bytes the part does not hold.
  if (auto covered = check_part_coverage(local, zeroed, length, context->settings.bucket, context->key()); !covered) {
    co_return std::unexpected(std::move(covered.error()));
  }
  if (!has_file()) {
    // The ranges say the bytes are here, yet there is neither memory nor a staging file.
    const auto& s = context->settings;
    const std::string text = fmt::format("{} requires local inner storage, length {}, bucket {}, key {}", op, length,
                                         s.bucket, context->key());
    QLOG(error, common_log_target(), fmt::format("[part_data] {}", text), base::log::kv("module", kStreamLogModule));
    co_return std::unexpected(client_error_from_str(text));
  }
  if (memory_) {
    // Copied in pieces: freed pieces go back to the allocator's free lists and the next part's
    // copy reuses them, where one copy of a whole part would be mapped fresh from the kernel, its
    // pages faulted in, for every part sent.
    constexpr std::size_t kCopyPiece = 256 * 1024;
    const auto size = static_cast<std::size_t>(length);
    body.chunks.emplace();
    body.chunks->reserve((size + kCopyPiece - 1) / kCopyPiece);
    std::uint64_t crc = 0;
    for (std::size_t at = 0; at < size; at += kCopyPiece) {
      const std::size_t n = std::min(kCopyPiece, size - at);
      std::string piece;
      piece.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
      copy_from_memory(static_cast<std::int64_t>(at), std::as_writable_bytes(std::span(piece.data(), n)));
      crc = base::crc64_update(crc, std::string_view(piece));
      body.chunks->push_back(http::Chunk::from_string(std::move(piece)));
    }
    *body.crc = crc;
    co_return body;
  }
  // The file is sent by its path; its CRC-64 is taken here (the lock keeps the bytes still).
  const std::string path = path_;
  auto digest = [path, length]() -> std::expected<std::uint64_t, std::string> {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<std::byte> buffer(FileSlot::kWriterChunk);
    std::uint64_t crc = 0;
    for (std::int64_t pos = 0; pos < length;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - pos, buffer.size()));
      const ssize_t n = ::pread(fd.get(), buffer.data(), want, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(n < 0 ? std::string(std::strerror(errno)) : std::string("short file"));
      crc = base::crc64_update(crc, std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
      pos += n;
    }
    return crc;
  };
  auto crc = co_await base::run_blocking(context->settings.client->blocking, std::move(digest));
  if (!crc) {
    const auto& s = context->settings;
    if (s.client->metrics) co_await count_local_file_failure(*s.client->metrics, "qozclient.read.file.failed", s.bucket);
    co_return std::unexpected(client_error_from_str(fmt::format("[local_file] read failed, path={}, bucket={}, key={}, err={}",
                                                                path_, s.bucket, context->key(), crc.error())));
  }
  *body.crc = *crc;
  body.file = path_;
  co_return body;
}

namespace {

// A streamed body cannot be sent again by the SDK, which retries the other bodies itself. A send
// that the service or the connection broke off is made again from a new body, a few times; a
// failure the body raised itself (a local read, a read of the source) is final.
constexpr int kStreamedSendAttempts = 3;

// Passes a streamed body through, keeping the failure it raised itself.
class WatchedBody final : public UniByteStream {
 public:
  WatchedBody(UniBody inner, std::shared_ptr<std::optional<UniError>> failure)
      : inner_(std::move(inner)), failure_(std::move(failure)) {}
  awaitable<UniResult<std::optional<UniChunk>>> next() override {
    auto got = co_await inner_->next();
    if (!got && !*failure_) *failure_ = got.error();
    co_return got;
  }

 private:
  UniBody inner_;
  std::shared_ptr<std::optional<UniError>> failure_;
};

// An answer that the service could not take the request now (it did nothing) is sent again; a
// connection cut is sent again only by a request that may be repeated whatever happened to the
// first (a conditional put whose answer was lost may have stored the object: a second attempt
// would be refused by the first).
bool send_again(const UniError& error, bool repeatable) {
  if (error.server()) {
    const auto status = error.status_code();
    return status >= 500 || status == 408 || status == 429;
  }
  const auto* cause = error.cause();
  return repeatable && cause && cause->kind == UniErrorCause::Kind::http_request;
}

}  // namespace

template <class T, class Send, class LogFailure>
awaitable<UniResult<T>> PartWriteStream::send_body(std::int64_t length, std::uint64_t& crc, BodyMode mode,
                                                   std::string_view op, bool repeatable, Send send,
                                                   LogFailure log_failure) {
  auto body = co_await body_for_upload(length, mode, op);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto body_failure = std::make_shared<std::optional<UniError>>();
  if (body->stream) body->stream = std::make_unique<WatchedBody>(std::move(body->stream), body_failure);
  UniResult<T> out;
  for (int attempt = 0;; ++attempt) {
    {
      const RequestTally tally{*context};
      out = co_await send(*body);
    }
    if (out || body->file || body->chunks || *body_failure || attempt + 1 >= kStreamedSendAttempts ||
        !send_again(out.error(), repeatable)) {
      break;
    }
    co_await base::sleep_for(std::chrono::milliseconds(100 << attempt));
    *body->crc = 0;
    body->stream =
        std::make_unique<WatchedBody>(std::make_unique<PartBodyStream>(*this, length, body->crc), body_failure);
  }
  // A body that failed itself answers with its own failure: a read of the source refused because
  // the object changed is the service's 412 (a stale stream), as it is for a fill, not an error of
  // the request that carried the body.
  if (!out && *body_failure) out = std::unexpected(std::move(**body_failure));
  if (!out) log_failure(!body->file && !body->chunks, out.error());
  crc = *body->crc;
  co_return out;
}

awaitable<UniResult<UniUploadPartOutput>> PartWriteStream::upload_part(std::string key, std::string upload_id,
                                                                       std::int64_t length, std::uint64_t& crc,
                                                                       bool give_way) {
  co_return co_await upload_part_with(std::move(key), std::move(upload_id), length, crc,
                                      give_way ? BodyMode::give_way : BodyMode::fill);
}

awaitable<UniResult<UniUploadPartOutput>> PartWriteStream::upload_part_forced(std::string key, std::string upload_id,
                                                                              std::int64_t length, std::uint64_t& crc) {
  co_return co_await upload_part_with(std::move(key), std::move(upload_id), length, crc, BodyMode::forced);
}

awaitable<UniResult<UniUploadPartOutput>> PartWriteStream::upload_part_with(std::string key, std::string upload_id,
                                                                            std::int64_t length, std::uint64_t& crc,
                                                                            BodyMode mode) {
  const auto& s = context->settings;
  auto send = [&](Body& body) -> awaitable<UniResult<UniUploadPartOutput>> {
    if (body.file) {
      co_return co_await timed::upload_part_from_file(s.client, s.bucket, key, upload_id, part_number, *body.file,
                                                      length, std::nullopt, s.sse);
    }
    if (body.chunks) {
      co_return co_await timed::upload_part(s.client, s.bucket, key, upload_id, part_number, std::move(body.chunks),
                                            length, s.sse, *body.crc);
    }
    co_return co_await timed::upload_part_from_stream(s.client, s.bucket, key, upload_id, part_number,
                                                      std::move(body.stream), length, s.sse);
  };
  auto log_failure = [&](bool streamed, const UniError& error) {
    const std::string text = error.to_string();
    QLOG(error, common_log_target(),
         streamed ? fmt::format("[random_read_write_stream] upload part stream in bucket {} with key {} failed, upload "
                                "id {}, part number {}, {}",
                                s.bucket, context->key(), upload_id, part_number, text)
                  : fmt::format("[random_read_write_stream] upload part in bucket {} with key {} failed, upload id {}, "
                                "part number {}, {}",
                                s.bucket, context->key(), upload_id, part_number, text), base::log::kv("module", kStreamLogModule));
  };
  co_return co_await send_body<UniUploadPartOutput>(length, crc, mode, "upload part", /*repeatable=*/true, send,
                                                    log_failure);
}

awaitable<UniResult<UniPutObjectOutput>> PartWriteStream::put_object(std::string key, std::int64_t length,
                                                                     UniWriteOptions options,
                                                                     std::optional<UniMetaParameters> meta,
                                                                     std::uint64_t& crc, bool give_way) {
  co_return co_await put_object_with(std::move(key), length, std::move(options), std::move(meta), crc,
                                     give_way ? BodyMode::give_way : BodyMode::fill);
}

awaitable<UniResult<UniPutObjectOutput>> PartWriteStream::put_object_forced(std::string key, std::int64_t length,
                                                                            UniWriteOptions options,
                                                                            std::optional<UniMetaParameters> meta,
                                                                            std::uint64_t& crc) {
  co_return co_await put_object_with(std::move(key), length, std::move(options), std::move(meta), crc,
                                     BodyMode::forced_stream);
}

awaitable<UniResult<UniPutObjectOutput>> PartWriteStream::put_object_with(std::string key, std::int64_t length,
                                                                          UniWriteOptions options,
                                                                          std::optional<UniMetaParameters> meta,
                                                                          std::uint64_t& crc, BodyMode mode) {
  const auto& s = context->settings;
  auto send = [&](Body& body) -> awaitable<UniResult<UniPutObjectOutput>> {
    if (body.file) {
      co_return co_await timed::put_object_from_file(s.client, s.bucket, key, *body.file, length, std::nullopt,
                                                     options, meta);
    }
    if (body.chunks) {
      co_return co_await timed::put_object(s.client, s.bucket, key, std::move(body.chunks), length, options, meta);
    }
    co_return co_await timed::put_object_from_stream(s.client, s.bucket, key, std::move(body.stream), length, options,
                                                     meta);
  };
  // An empty object is put by the context's own request (no part data is read), logged as such.
  const std::string_view module = length <= 0 ? kContextLogModule : kStreamLogModule;
  auto log_failure = [&](bool streamed, const UniError& error) {
    const std::string text = error.to_string();
    QLOG(error, common_log_target(),
         streamed ? fmt::format("[random_read_write_stream] put object stream in bucket {} with key {} failed, {}",
                                s.bucket, context->key(), text)
                  : fmt::format("[random_read_write_stream] put object in bucket {} with key {} failed, {}", s.bucket,
                                context->key(), text), base::log::kv("module", module));
  };
  // A conditional put sent again after its answer was lost would be refused by its own first
  // attempt (and fail a stream whose object it stored).
  const bool conditional = options.forbid_overwrite || options.if_match.has_value();
  co_return co_await send_body<UniPutObjectOutput>(length, crc, mode, "put object", !conditional, send, log_failure);
}

}  // namespace qoz::nc::rw
