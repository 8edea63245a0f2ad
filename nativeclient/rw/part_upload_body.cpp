// The upload bodies of a part: its local data as a file or one memory copy, or a stream produced
// by a task of its own from a plan of its local ranges, its source and zeros; and the part uploads
// and whole-object puts that send them, with their failure lines.
#include "nativeclient/rw/part_upload_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "base/task.hpp"
#include "base/unique_fd.hpp"
#include "nativeclient/rw/part_data.hpp"
#include "nativeclient/rw/part_write_stream.hpp"
#include "nativeclient/rw/random_write_stream_context.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/services/staging.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;



namespace {

constexpr std::int64_t kBodyChunk = 1 << 20;

std::string optional_key(const std::optional<RemoteSegment>& remote) {
  return remote ? fmt::format("Some(\"{}\")", remote->key) : std::string("None");
}

// The producer's own read-only handle of the part file. Shared with the blocking jobs that use it,
// so that a job still running when the producer goes keeps it open.
using PartFile = std::shared_ptr<base::UniqueFd>;

std::string errno_text(int error) { return std::string(std::strerror(error)); }

}  // namespace

UniError body_failure(const BodyError& error) {
  if (error.source_error) return *error.source_error;
  UniClientError out;
  out.message = error.message;
  out.cause = UniErrorCause{UniErrorCause::Kind::io,
                            error.kind == BodyErrorKind::unexpected_eof ? "UnexpectedEof" : "Other"};
  out.stream_failure = true;
  return out;
}

namespace {

// Sends one item; false when the receiving end is gone (the item is dropped).
awaitable<bool> send_item(BodyQueue& queue, BodyItem& item) {
  auto sent = co_await queue.send(std::move(item));
  co_return sent.has_value();
}

// Ends the body with a failure; whether it still reached the request is not looked at.
awaitable<void> send_error(BodyQueue& queue, BodyErrorKind kind, std::string& message) {
  BodyItem item;
  item.error = BodyError{kind, std::move(message), std::nullopt};
  (void)co_await send_item(queue, item);
}

struct BodyWalk {
  WriteContext& context;
  BodyQueue& queue;
  const ForceRecycleBodyPlan& plan;
  PartFile file;
  std::optional<RemoteRange> remote;
  bool remote_started = false;
};

awaitable<bool> send_memory(BodyWalk& walk, const BodySegment& seg) {
  const std::int64_t size = seg.data ? std::ssize(*seg.data) : 0;
  for (std::int64_t off = 0; off < size;) {
    const std::int64_t n = std::min(off + kBodyChunk, size) - off;
    BodyItem item;
    item.chunk.bytes = std::span<const std::byte>(seg.data->data() + off, static_cast<std::size_t>(n));
    item.chunk.owner = seg.data;
    if (!co_await send_item(walk.queue, item)) co_return false;
    off += n;
  }
  co_return true;
}

awaitable<bool> send_file_range(BodyWalk& walk, const BodySegment& seg) {
  if (!walk.file) {
    std::string text = "local file is missing for force recycle upload";
    co_await send_error(walk.queue, BodyErrorKind::other, text);
    co_return false;
  }
  const auto& s = walk.context.settings;
  for (std::int64_t pos = seg.start; seg.end - pos > 0;) {
    const std::int64_t n = std::min(seg.end - pos, kBodyChunk);
    // Each chunk is read whole into a buffer of its own size; the file ending first fails it.
    auto read = [file = walk.file, pos, n]() -> std::expected<std::shared_ptr<std::vector<std::byte>>, std::string> {
      auto buffer = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(n));
      std::size_t filled = 0;
      while (filled < buffer->size()) {
        const ssize_t r = ::pread(file->get(), buffer->data() + filled, buffer->size() - filled,
                                  pos + static_cast<std::int64_t>(filled));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(errno_text(errno));
        if (r == 0) return std::unexpected(std::string("early eof"));
        filled += static_cast<std::size_t>(r);
      }
      return buffer;
    };
    auto got = co_await base::run_blocking(s.client->blocking, std::move(read));
    if (!got) {
      co_await send_error(walk.queue, BodyErrorKind::other, got.error());
      co_return false;
    }
    BodyItem item;
    item.chunk.bytes = std::span<const std::byte>((*got)->data(), (*got)->size());
    item.chunk.owner = std::move(*got);
    if (!co_await send_item(walk.queue, item)) co_return false;
    pos += n;
  }
  co_return true;
}

awaitable<bool> send_remote_range(BodyWalk& walk, const BodySegment& seg) {
  const auto& s = walk.context.settings;
  if (!walk.remote) {
    std::string text = fmt::format(
        "remote stream is missing for force recycle upload, stream_id=[{}] bucket=[{}] key=[{}] remote_key=[{}] "
        "range=[{}, {})",
        stream_id(s.bucket, walk.context.key(), s.stream_number), s.bucket, walk.context.key(),
        optional_key(walk.plan.remote), seg.start, seg.end);
    co_await send_error(walk.queue, BodyErrorKind::other, text);
    co_return false;
  }
  // The stream was opened at the first remote range; a later one goes on from its own start.
  if (walk.remote_started && seg.end > seg.start) walk.remote->move_to(seg.start, seg.end);
  const auto& rs = *walk.plan.remote;
  for (std::int64_t pos = seg.start; seg.end - pos > 0;) {
    walk.remote_started = true;
    const std::int64_t remaining = seg.end - pos;
    const std::int64_t position = rs.offset + pos;
    auto got = co_await walk.remote->next();
    if (!got) {
      std::string text = got.error().to_string();
      QLOG(error, common_log_target(),
           fmt::format("[random_read_write_stream] force recycle read remote failed, stream_id={} bucket={} key={} "
                       "remote_key={} version_id={} etag_obj_size={} stream_offset={} remaining={} seg=[{}, {}) "
                       "err={}",
                       stream_id(s.bucket, walk.context.key(), s.stream_number), s.bucket, walk.context.key(),
                       rs.key, rs.etag, rs.source_size, position, remaining, seg.start, seg.end, text),
           base::log::kv("module", kStreamLogModule));
      BodyItem item;
      item.error = BodyError{BodyErrorKind::other, std::move(text), std::move(got.error())};
      (void)co_await send_item(walk.queue, item);
      co_return false;
    }
    const std::int64_t take =
        *got ? std::min(static_cast<std::int64_t>((**got).bytes.size()), remaining) : std::int64_t{0};
    if (take == 0) {
      std::string text =
          !*got ? fmt::format("unexpected EOF when reading remote segment [{}, {}), stream_id={} bucket={} key={} "
                              "remote_key={} version_id={} obj_size={} stream_offset={}",
                              seg.start, seg.end, stream_id(s.bucket, walk.context.key(), s.stream_number), s.bucket,
                              walk.context.key(), rs.key, rs.etag, rs.source_size, position)
                : fmt::format("remote segment [{}, {}) returned empty chunk at pos {}, aborting to avoid infinite "
                              "loop, stream_id={} bucket={} key={} remote_key={} version_id={} obj_size={} "
                              "stream_offset={}",
                              seg.start, seg.end, pos, stream_id(s.bucket, walk.context.key(), s.stream_number),
                              s.bucket, walk.context.key(), rs.key, rs.etag, rs.source_size, position);
      QLOG(error, common_log_target(), fmt::format("[random_read_write_stream] {}", text),
           base::log::kv("module", kStreamLogModule));
      co_await send_error(walk.queue, BodyErrorKind::unexpected_eof, text);
      co_return false;
    }
    // A chunk longer than what the range still misses is cut; the rest is dropped.
    BodyItem item;
    item.chunk = std::move(**got);
    item.chunk.bytes = item.chunk.bytes.first(static_cast<std::size_t>(take));
    if (!co_await send_item(walk.queue, item)) co_return false;
    pos += take;
  }
  co_return true;
}

awaitable<bool> send_zeros(BodyWalk& walk, const BodySegment& seg) {
  const auto zeros = zero_bytes_1mib();
  for (std::int64_t pos = seg.start; seg.end - pos > 0;) {
    const std::int64_t n = std::min(kBodyChunk, seg.end - pos);
    BodyItem item;
    item.chunk.bytes = zeros.first(static_cast<std::size_t>(n));
    if (!co_await send_item(walk.queue, item)) co_return false;
    pos += n;
  }
  co_return true;
}

}  // namespace

awaitable<void> force_recycle_remote_body(ForceRecycleBodyPlan plan, std::shared_ptr<WriteContext> context,
                                          std::shared_ptr<BodyQueue> queue) {
  // The sending end goes with the task, however it ends: the body then ends after what is queued.
  struct CloseQueue {
    BodyQueue& queue;
    ~CloseQueue() { queue.close(); }
  } close_queue{*queue};
  const auto& s = context->settings;
  BodyWalk walk{*context, *queue, plan, {}, std::nullopt, false};

  if (plan.part_file_path) {
    auto open = [path = *plan.part_file_path]() -> std::expected<PartFile, std::string> {
      auto fd = std::make_shared<base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd->valid()) return std::unexpected(errno_text(errno));
      return fd;
    };
    auto opened = co_await base::run_blocking(s.client->blocking, std::move(open));
    if (!opened) {
      if (s.client->metrics) {
        co_await count_local_file_failure(*s.client->metrics, "qozclient.open.file.failed", s.bucket);
      }
      co_await send_error(*queue, BodyErrorKind::other, opened.error());
      co_return;
    }
    walk.file = std::move(*opened);
  }

  // One read stream over the source for the whole body, opened only when a remote range exists.
  if (plan.remote) {
    const auto first = std::find_if(plan.segments.begin(), plan.segments.end(),
                                    [](const BodySegment& seg) { return seg.kind == BodySegment::Kind::remote; });
    if (first != plan.segments.end()) {
      walk.remote.emplace(*context, *plan.remote, context->part_size(), first->start,
                          std::max(first->start, first->end));
    }
  }

  while (!plan.segments.empty()) {
    const BodySegment seg = std::move(plan.segments.front());
    plan.segments.pop_front();
    bool more = true;
    switch (seg.kind) {
      case BodySegment::Kind::in_memory:
        more = co_await send_memory(walk, seg);
        break;
      case BodySegment::Kind::local_file:
        more = co_await send_file_range(walk, seg);
        break;
      case BodySegment::Kind::remote:
        more = co_await send_remote_range(walk, seg);
        break;
      case BodySegment::Kind::zeros:
        more = co_await send_zeros(walk, seg);
        break;
    }
    if (!more) break;
  }
  plan.segments.clear();
  if (walk.remote) co_await walk.remote->finish();
}

namespace {

// The receiving end of a body queue as a request body.
class QueueBody final : public UniByteStream {
 public:
  QueueBody(std::shared_ptr<BodyQueue> queue, std::shared_ptr<std::uint64_t> crc)
      : queue_(std::move(queue)), crc_(std::move(crc)) {}
  ~QueueBody() override { queue_->close(); }
  QueueBody(const QueueBody&) = delete;
  QueueBody& operator=(const QueueBody&) = delete;

  awaitable<UniResult<std::optional<UniChunk>>> next() override {
    using Out = UniResult<std::optional<UniChunk>>;
    auto item = co_await queue_->recv();
    if (!item) co_return Out(std::nullopt);  // closed and drained: the producer is done
    if (item->error) co_return std::unexpected(body_failure(*item->error));
    *crc_ = base::crc64_update(*crc_, item->chunk.bytes);
    co_return Out(std::move(item->chunk));
  }

 private:
  std::shared_ptr<BodyQueue> queue_;
  std::shared_ptr<std::uint64_t> crc_;
};

}  // namespace

UniBody queue_body(std::shared_ptr<BodyQueue> queue, std::shared_ptr<std::uint64_t> crc) {
  return std::make_unique<QueueBody>(std::move(queue), std::move(crc));
}

bool PartWriteStream::part_locally_complete(std::int64_t length) const {
  return length <= 0 || local.covers(0, length);
}

ForceRecycleBodyPlan PartWriteStream::part_file_body(std::int64_t length) const {
  ForceRecycleBodyPlan plan;
  if (length <= 0) return plan;
  plan.remote = part_segment(source, start_offset, length);
  const PiecePlan pieces = coverage_plan(local, zeroed, length, plan.remote ? plan.remote->length : 0);
  for (const auto& piece : pieces.pieces) {
    if (piece.end <= piece.start) continue;
    BodySegment seg;
    seg.start = piece.start;
    seg.end = piece.end;
    switch (piece.kind) {
      case PieceKind::local:
        if (memory_) {
          auto data = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(piece.end - piece.start));
          copy_from_memory(piece.start, *data);
          seg.kind = BodySegment::Kind::in_memory;
          seg.data = std::move(data);
        } else {
          // Without a part file (its local data is gone yet its ranges are not) the producer fails
          // the body rather than sending zeros for bytes the part says it holds.
          seg.kind = BodySegment::Kind::local_file;
          if (!plan.part_file_path && has_file() && !path_.empty()) plan.part_file_path = path_;
        }
        break;
      case PieceKind::from_remote:
        seg.kind = BodySegment::Kind::remote;
        break;
      case PieceKind::zero:
        seg.kind = BodySegment::Kind::zeros;
        break;
    }
    plan.segments.push_back(std::move(seg));
  }
  return plan;
}

struct PartWriteStream::Body {
  std::optional<std::string> file;   // the staging file's first `length` bytes
  std::optional<UniChunks> chunks;   // a copy of the memory part's bytes
  bool streamed = false;             // produced from a plan of local data, source and zeros
  UniBody stream;                    // the request body of a streamed send
  std::shared_ptr<std::uint64_t> crc = std::make_shared<std::uint64_t>(0);  // of the bytes sent
};

awaitable<UniResult<PartWriteStream::Body>> PartWriteStream::body_for_upload(std::int64_t length, BodyMode mode,
                                                                             std::string_view op) {
  Body body;
  // An empty body reads nothing, so it asks for no local data: part 1 of a file cut to nothing
  // while its multipart upload is open is sent as an empty part, and may never have held any.
  if (length <= 0) {
    body.chunks.emplace();
    co_return body;
  }
  if (mode == BodyMode::forced || mode == BodyMode::forced_stream) {
    // Nothing is added to the local data: the local bytes when they hold the whole part, else a
    // stream of local ranges, source bytes and zeros.
    if (mode == BodyMode::forced_stream || !part_locally_complete(length)) {
      body.streamed = true;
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
    body.streamed = true;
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
    const std::string text =
        fmt::format("read failed, path={}, bucket={}, key={}, err={}", path_, s.bucket, context->key(), crc.error());
    QLOG(error, common_log_target(), fmt::format("[local_file] {}", text), base::log::kv("module", kFileSlotModule));
    co_return std::unexpected(client_error_from_str(text));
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

// The join handle of a body producer. A call dropped before it joined does not cancel the
// producer: the request body goes with the call and closes the queue, so the producer stops at its
// next send and closes its read of the source. What it was waiting for decides what it leaves
// behind: bytes that came stop it at that send, without an error item or a failure line; a read of
// the source or of the part file that failed meanwhile is logged as any such failure is ("force
// recycle read remote failed", …) before it finds the queue closed. Until it ends it owns its plan,
// its file handle and its read stream. Its handle goes to the stream's keeper of left tasks, which
// the context's close joins; the runtime's shutdown cancels it like any task.
class ProducerTask {
 public:
  ProducerTask(base::JoinHandle<void> handle, std::shared_ptr<LeftTasks> keeper)
      : handle_(std::move(handle)), keeper_(std::move(keeper)) {}
  ProducerTask(const ProducerTask&) = delete;
  ProducerTask& operator=(const ProducerTask&) = delete;
  ~ProducerTask() {
    if (handle_.valid() && keeper_) keeper_->keep(std::move(handle_));
  }

  awaitable<std::expected<void, base::TaskError>> join() { co_return co_await handle_.join(); }
  // The runtime's description of a failed task.
  std::string failure_text(base::TaskError error) const {
    const std::string message = handle_.panic_message();
    return message.empty() ? std::string(base::to_string(error))
                           : fmt::format("{}: {}", base::to_string(error), message);
  }

 private:
  base::JoinHandle<void> handle_;
  std::shared_ptr<LeftTasks> keeper_;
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
  auto failure = std::make_shared<std::optional<UniError>>();
  UniResult<T> out;
  bool producer_failed = false;
  for (int attempt = 0;; ++attempt) {
    if (!body->streamed) {
      const RequestTally tally{*context};
      out = co_await send(*body);
      tally.answered();
    } else {
      // The plan is taken under the lock the caller holds; from then on the producer reads
      // nothing of the part. It runs as a task of its own, joined once the request answered; a
      // request that ends without reading the body, or a call dropped on the way, releases the
      // queue, and the producer stops at its next send (ProducerTask).
      *body->crc = 0;
      auto queue = std::make_shared<BodyQueue>(kBodyQueueItems);
      ProducerTask producer{base::spawn(context->settings.client->executor,
                                        force_recycle_remote_body(part_file_body(length), context, queue)),
                            context->settings.left_tasks};
      body->stream = std::make_unique<WatchedBody>(queue_body(std::move(queue), body->crc), failure);
      {
        // Counted once the answer is here: a call dropped while it sends counts nothing.
        const RequestTally tally{*context};
        out = co_await send(*body);
        tally.answered();
      }
      body->stream.reset();
      auto joined = co_await producer.join();
      if (!joined) {
        // The producer did not end by itself: whatever the request answered, its body was not
        // the part's.
        out = std::unexpected(client_error_from_str(producer.failure_text(joined.error())));
        producer_failed = true;
      }
    }
    if (out || !body->streamed || producer_failed || *failure || attempt + 1 >= kStreamedSendAttempts ||
        !send_again(out.error(), repeatable)) {
      break;
    }
    co_await base::sleep_for(std::chrono::milliseconds(100 << attempt));
  }
  // A body that failed itself answers with its own failure: a read of the source refused because
  // the object changed is the service's 412 (a stale stream), as it is for a fill, not an error of
  // the request that carried the body.
  if (!out && *failure && !producer_failed) out = std::unexpected(std::move(**failure));
  // A producer that did not end by itself is reported by its own error alone.
  if (!out && !producer_failed) log_failure(body->streamed, out.error());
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
