// The stream's own operations: open, positional write with the carry-over of an existing object,
// hand-off of the current part, sealing a generation, flush, close, abort on release and drop.
#include "nativeclient/write/write_stream.hpp"

#include <algorithm>
#include <source_location>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task.hpp"
#include "base/uuid.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "nativeclient/services/transfer_metrics.hpp"
#include "nativeclient/write/stream_state.hpp"

namespace qoz::nc::write {
namespace {

using boost::asio::awaitable;

constexpr std::int64_t kTailDownloadLimit = 4 * 1024 * 1024;
constexpr std::int64_t kMaxParts = 10000;

// Logs `text` under the common target, at the line of the caller.
void log_at(base::log::Level level, const std::string& text,
            std::source_location site = std::source_location::current()) {
  if (base::log::enabled(level, common_log_target())) {
    base::log::emit(level, common_log_target(), base::log::SourceSite{site.file_name(), site.line()}, text,
                    {base::log::kv("module", kModule)});
  }
}

std::int64_t wall_ms() { return wall_clock_ms(); }

void spawn_tasks(ObjectWriter& w) {
  const auto& executor = w.shared->client->executor;
  w.dispatch_task = base::spawn(executor, dispatch_part_task(w.generation()));
  w.upload_task = base::spawn(executor, upload_task(w.generation()));
}

// A store for the parts from `first_part` on, whose first byte is `first_byte` of the object.
awaitable<UniResult<std::shared_ptr<Store>>> make_store(const ObjectWriter& w, std::uint64_t first_part, std::uint64_t first_byte) {
  StoreOptions options;
  options.temp_folder = w.staging_folder;
  options.part_size = static_cast<std::uint64_t>(w.part_size);
  options.write_quota = w.write_quota;
  options.metrics = w.shared->client->metrics;
  options.blocking = w.shared->client->blocking;
  options.part_count = first_part;
  options.byte_count = first_byte;
  co_return co_await Store::create(std::move(options));
}

awaitable<UniResult<void>> init_store(ObjectWriter& w, std::uint64_t first_part, std::uint64_t first_byte) {
  auto store = co_await make_store(w, first_part, first_byte);
  if (!store) {
    const auto& t = w.shared->target;
    co_await w.shared->abort(fmt::format("[write_stream] initialize store failed, bucket {}, key {}, {}", t.bucket,
                                         t.key, store.error().to_string()));
    co_return std::unexpected(std::move(store.error()));
  }
  w.store = std::move(*store);
  co_return UniResult<void>{};
}

// Queues one finished part; the part comes back when the queue is closed.
awaitable<std::optional<WritePart>> send_part_to_store(PartQueue& queue, WritePart part) {
  auto sent = co_await queue.channel.send(std::move(part));
  if (!sent) co_return std::move(sent.error().item);
  queue.sent_parts.fetch_add(1);
  co_return std::nullopt;
}

WritePart new_memory_part(const ObjectWriter& w) {
  WritePart part;
  part.context.emplace();
  part.context->chain = BufferChain(w.buffer_pool);
  part.context->capacity = static_cast<std::uint64_t>(w.part_size);
  if (w.shared->crc64_enabled) part.context->crc64.emplace();
  return part;
}

}  // namespace

awaitable<UniResult<std::uint64_t>> dispatch_current_part(ObjectWriter& w, std::span<const std::byte> data) {
  const Cancellation cancel = w.shared->cancellation();
  std::size_t done = 0;
  if (!w.current_part) w.current_part = new_memory_part(w);
  // A failure gives the current part's buffers back and leaves no current part: a stream that
  // failed here holds no buffer quota until its close.
  auto fail = [&w](UniError error) -> UniResult<std::uint64_t> {
    if (w.current_part) release_staged_parts(*w.current_part);
    w.current_part.reset();
    return std::unexpected(std::move(error));
  };
  if (!w.current_part->context) {
    co_return fail(client_error_from_str("fill is not supported since upload_part_context is empty"));
  }
  while (done < data.size()) {
    auto& context = *w.current_part->context;
    // Bytes for a part after one already handed off: the object needs a multipart upload. Said
    // before these bytes wait for buffer quota, since the first part's task holds its share of
    // the quota until it learns whether it is the whole object.
    if (context.written == 0 && w.part_queue->sent_parts.load() > 0) w.finish_signal->signal_finish(1);
    auto taken = co_await context.fill(data.subspan(done), &cancel);
    if (!taken) co_return fail(std::move(taken.error()));
    done += *taken;
    if (w.current_part->is_full().value_or(false)) {
      WritePart full = std::exchange(*w.current_part, new_memory_part(w));
      if (auto refused = co_await send_part_to_store(*w.part_queue, std::move(full))) {
        release_staged_parts(*refused);
        co_await w.shared->abort("dispatch current part failed");
        co_return fail(client_error_from_str("dispatch current part failed"));
      }
      // A fill that finds room everywhere never suspends, and a writer that keeps its worker busy
      // from part to part holds up what waits on that worker: the part tasks placed there (with
      // their permits) and the HTTP engine of the uploads running there. One turn per part.
      co_await base::yield_now();
    }
  }
  co_return static_cast<std::uint64_t>(data.size());
}

namespace {

awaitable<UniResult<void>> flush_current_part(ObjectWriter& w) {
  std::optional<WritePart> part = std::exchange(w.current_part, std::nullopt);
  if (!part) co_return UniResult<void>{};
  if (auto size = part->size(); !size || *size == 0) co_return UniResult<void>{};
  if (auto refused = co_await send_part_to_store(*w.part_queue, std::move(*part))) {
    release_staged_parts(*refused);
    co_await w.shared->abort("flush current part failed");
    co_return std::unexpected(client_error_from_str("flush current part failed"));
  }
  co_return UniResult<void>{};
}

awaitable<void> seal_writer(ObjectWriter& w) {
  close_part_queue(*w.part_queue);
  if (auto task = std::exchange(w.dispatch_task, std::nullopt)) (void)co_await task->join();
  w.store->close_channel();
  if (auto task = std::exchange(w.upload_task, std::nullopt)) (void)co_await task->join();
}

awaitable<UniResult<void>> read_existing_tail(ObjectWriter& w, std::int64_t first, std::int64_t last) {
  auto& shared = *w.shared;
  const auto& t = shared.target;
  std::optional<std::string> if_match;
  if (auto etag = load_object_etag(shared); !etag.empty()) if_match = std::move(etag);
  auto answer = co_await timed::get_object(shared.client, t.bucket, t.key, std::nullopt, if_match,
                                           fmt::format("bytes={}-{}", first, last), *shared.source_sse.load());
  if (!answer) {
    const std::string text = fmt::format("[write_stream] get object in bucket {} with key {} failed, {}", t.bucket,
                                         t.key, answer.error().to_string());
    log_at(base::log::Level::error, text);
    co_await shared.abort(text);
    co_return std::unexpected(std::move(answer.error()));
  }
  std::int64_t mark = wall_ms();
  std::int64_t received = 0;
  for (;;) {
    auto chunk = co_await answer->body->next();
    if (!chunk) {
      const std::string text = fmt::format("[write_stream] read object in bucket {} with key {} failed, {}", t.bucket,
                                           t.key, chunk.error().to_string());
      log_at(base::log::Level::error, text);
      co_await shared.abort(text);
      co_return std::unexpected(client_error_from_str(text));
    }
    if (!*chunk) break;
    // An empty chunk is recorded as a transfer of 0 bytes and takes a new mark, as any other.
    const auto bytes = (*chunk)->bytes;
    received += static_cast<std::int64_t>(bytes.size());
    if (shared.client->metrics) co_await record_transfer_metrics(*shared.client->metrics, "get_object", t.bucket, mark,
                                     static_cast<std::int64_t>(bytes.size()), false, true);
    auto filled = co_await dispatch_current_part(w, bytes);
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    mark = wall_ms();
  }
  // A body shorter than the range would silently shift every later byte of the object.
  if (received != last - first + 1) {
    const std::string text =
        fmt::format("[write_stream] read object in bucket {} with key {} failed, short body {} of {} bytes", t.bucket,
                    t.key, received, last - first + 1);
    log_at(base::log::Level::error, text);
    co_await shared.abort(text);
    co_return std::unexpected(client_error_from_str(text));
  }
  co_return UniResult<void>{};
}

awaitable<UniResult<void>> carry_over_existing_object(ObjectWriter& w) {
  const auto& t = w.shared->target;
  std::int64_t remaining = w.next_write_offset;
  std::int64_t pos = 0;
  auto send_copy = [&](std::int64_t first, std::int64_t last) -> awaitable<UniResult<void>> {
    WritePart part;
    part.copy_range = CopyRange{t.key, first, last};
    if (auto refused = co_await send_part_to_store(*w.part_queue, std::move(part))) {
      co_await w.shared->abort("dispatch copy part failed");
      co_return std::unexpected(client_error_from_str("dispatch copy part failed"));
    }
    co_return UniResult<void>{};
  };
  if (remaining == 0) co_return UniResult<void>{};
  while (remaining > w.part_size) {
    if (auto sent = co_await send_copy(pos, pos + w.part_size - 1); !sent) co_return sent;
    remaining -= w.part_size;
    pos += w.part_size;
  }
  if (remaining >= kTailDownloadLimit) co_return co_await send_copy(pos, pos + remaining - 1);
  co_return co_await read_existing_tail(w, pos, pos + remaining - 1);
}

awaitable<UniResult<void>> restart_after_flush(ObjectWriter& w) {
  if (w.next_write_offset >= w.max_size) {
    co_return std::unexpected(client_error_from_str(fmt::format("exceed the max size, max size is [{}]", w.max_size)));
  }
  const std::int64_t remote = load_object_size(*w.shared);
  if (remote != w.next_write_offset) {
    const std::string text =
        fmt::format("mismatched size, next_write_offset {}, remote size {}", w.next_write_offset, remote);
    co_await w.shared->abort(text);
    co_return std::unexpected(client_error_from_str(text));
  }
  if (!w.shared->is_append_mode() && w.next_write_offset >= 1) {
    w.shared->check_crc64.store(false);
    w.carry_over_existing = true;
    // The object carried over from now on is the one this stream wrote.
    w.shared->source_sse.store(w.shared->target.options.sse);
  }
  renew_idempotent_id(*w.shared);
  w.current_part.reset();
  w.finish_signal = std::make_shared<FinishSignal>();
  w.upload_permits = new_shared_semaphore(static_cast<std::size_t>(w.upload_concurrency));
  recreate_part_queue(w);
  if (auto made = co_await init_store(w, 1, 0); !made) co_return made;
  spawn_tasks(w);
  co_return UniResult<void>{};
}

// Closes what the background tasks wait on, so that they drain and end without the writer.
void shut_pipeline(ObjectWriter& w) {
  if (w.part_queue) close_part_queue(*w.part_queue);
  if (w.store) w.store->close_channel();
}

// The drop of a stream: gives the stream up unless it already failed (waking every wait of its
// tasks only then), closes the part queue, the store channel and the upload permits, which the
// tasks would otherwise wait on for ever with the stream's staged data and buffer quota, and
// writes the audit line, closed stream or not.
void log_write_stream_dropped(WriteStreamImpl& impl) {
  auto& s = *impl.shared;
  s.abort_quietly("dropped by user");
  shut_pipeline(impl.writer);
  if (impl.writer.upload_permits) impl.writer.upload_permits->close();
  QLOG(info, audit_log_target(),
       fmt::format("[write_stream] write stream dropped, bucket: {}, key: {}, request count: {}, request_cost: {} ms, id: {}",
                   impl.bucket, impl.key, s.request_count.load(), s.request_cost.load(), impl.id),
       base::log::kv("module", kModule));
}

// The record the stream shares with its tasks, from the opener's values and decisions. Takes the
// continued object's encryption and the checkpoint's parts out of `p` and `checkpoint`.
std::shared_ptr<WriteStreamShared> new_write_stream_shared(WriteStreamParams& p, std::uint64_t base_crc64,
                                                           std::optional<CheckpointInfo>& checkpoint,
                                                           std::size_t resumed, bool check_crc64, bool append) {
  auto shared = std::make_shared<WriteStreamShared>();
  shared->client = p.client;
  shared->target = WriteTarget{p.bucket, p.key, p.put_options, p.attributes};
  shared->source_sse.store(std::move(p.source_sse));
  shared->retry_limit = std::max<std::int64_t>(p.retry_limit, 0);
  shared->crc64_enabled = p.crc64_enabled;
  shared->object_existed = p.etag_size.has_value();
  if (p.etag_size) {
    shared->object_result.store(ObjectResult{p.etag_size->etag, std::nullopt, p.etag_size->size, base_crc64, true});
  }
  renew_idempotent_id(*shared);
  shared->check_crc64.store(check_crc64);
  shared->append_mode.store(append ? 1 : 0);
  if (checkpoint) {
    set_upload_id(*shared, checkpoint->upload_id);
    shared->uploaded_parts = std::move(checkpoint->uploaded_parts);
    shared->parts_hint = resumed;
  }
  return shared;
}

// Hands the last part over, ends the generation's tasks, completes an open multipart upload and
// releases what is left staged; the result so far (a stored abort reason turns success into it).
awaitable<UniResult<void>> close_writer(ObjectWriter& w) {
  auto& shared = *w.shared;
  UniResult<void> result = co_await flush_current_part(w);
  w.finish_signal->signal_finish(2);
  co_await seal_writer(w);
  if (result && !shared.has_abort_reason() && !shared.is_append_mode()) result = co_await complete_upload(w.shared);
  while (auto left = w.part_queue->channel.try_recv()) release_staged_parts(*left);
  while (auto left = w.store->channel().try_recv()) co_await remove_temp_file(*left, shared.client->blocking);
  w.upload_permits->close();
  w.store->close_channel();
  if (result) {
    if (auto reason = shared.load_abort_reason(); !reason.empty()) result = std::unexpected(client_error_from_str(reason));
  }
  co_return result;
}

// The object of a stream that stored nothing: one empty put, not retried and not counted.
awaitable<UniResult<void>> put_empty_object(WriteStreamShared& shared) {
  const auto& t = shared.target;
  auto put = co_await timed::put_object(shared.client, t.bucket, t.key, UniChunks{}, 0, clone_target_options(t),
                                        t.attributes);
  if (!put) {
    if (base::log::enabled(base::log::Level::error, common_log_target())) {
      log_at(base::log::Level::error, fmt::format("[write_stream] put empty object in bucket {} with key {} failed, {}",
                                                  t.bucket, t.key, put.error().to_string()));
    }
    co_return std::unexpected(std::move(put.error()));
  }
  publish_object_result(shared, put->etag, put->hash_crc32c, 0, put->hash_crc64ecma);
  co_return UniResult<void>{};
}

}  // namespace

// ---- open

awaitable<UniResult<WriteStreamRef>> new_write_stream(WriteStreamParams p) {
  if (!p.client || !p.client->backend) co_return std::unexpected(client_error_from_str("write stream needs a client"));
  if (!p.buffer_pool) co_return std::unexpected(client_error_from_str("write stream needs a buffer pool"));
  if (!p.write_quota) p.write_quota = QuotaLimiter::create(0);
  const std::int64_t part_size = std::clamp<std::int64_t>(p.part_size, 1, std::int64_t{5} * 1024 * 1024 * 1024);
  const std::int64_t max_size = part_size * kMaxParts;
  const std::int64_t existing = p.etag_size ? p.etag_size->size : 0;
  if (existing >= max_size) {
    co_return std::unexpected(client_error_from_str(fmt::format("exceed the max size, max size is [{}]", max_size)));
  }
  if (existing < 0) co_return std::unexpected(client_error_from_str("invalid size of etag_size"));

  bool append = false;
  bool carry_over = false;
  std::uint64_t base_crc64 = p.etag_size ? p.etag_size->crc64 : 0;
  if (existing >= 1) {
    if (!p.put_options.sse && !p.client->backend->is_directory_service()) {
      // A hierarchical bucket takes appends to any file; a flat one only to an object made by
      // appends, which its HEAD tells. Anything else is carried into a new upload. The directory
      // service has no appends at all, although its spaces answer as hierarchical.
      auto type = co_await timed::head_bucket(p.client, p.bucket);
      if (!type) co_return std::unexpected(std::move(type.error()));
      std::optional<UniHeadObjectOutput> head;
      if (type->is_hns) {
        append = true;
      } else {
        auto found = co_await timed::head_object(p.client, p.bucket, p.key, std::nullopt, std::nullopt);
        if (!found) co_return std::unexpected(std::move(found.error()));
        append = found->object.object_type == "Appendable";
        head = std::move(*found);
      }
      // Appends chain their CRC-64 on the object's: one the caller does not know (0) is taken from
      // the object's HEAD. An object of another size than the caller's is not continued by appends.
      if (append && base_crc64 == 0) {
        if (!head) {
          auto found = co_await timed::head_object(p.client, p.bucket, p.key, std::nullopt, std::nullopt);
          if (!found) co_return std::unexpected(std::move(found.error()));
          head = std::move(*found);
        }
        append = head->object.content_length == existing;
        if (append) base_crc64 = head->object.hash_crc64ecma;
      }
    }
    carry_over = !append;
  }

  std::optional<CheckpointInfo> checkpoint;
  if (p.checkpoint_info && !p.checkpoint_info->upload_id.empty()) checkpoint = std::move(p.checkpoint_info);
  std::int64_t start = existing;
  std::uint64_t resumed = 0;
  if (checkpoint) {
    if (p.etag_size) co_return std::unexpected(client_error_from_str("both etag_size and checkpoint_info are set"));
    start = 0;
    if (checkpoint->uploaded_parts) {
      const auto& parts = *checkpoint->uploaded_parts;
      for (std::int64_t i = 1; i <= static_cast<std::int64_t>(parts.size()); ++i) {
        auto found = parts.find(i);
        if (found == parts.end()) {
          co_return std::unexpected(client_error_from_str("invalid uploaded_parts of checkpoint_info"));
        }
        start += static_cast<std::int64_t>(found->second.size);
      }
      resumed = parts.size();
    }
  }

  auto shared = new_write_stream_shared(p, base_crc64, checkpoint, resumed, p.crc64_enabled && !carry_over, append);

  auto impl = std::make_unique<WriteStreamImpl>();
  ObjectWriter& w = impl->writer;
  w.shared = shared;
  w.finish_signal = std::make_shared<FinishSignal>();
  if (checkpoint) {
    w.finish_signal->signal_finish(1);
    w.finish_signal->signal_init_done();
  }
  w.staging_folder = p.staging_folder;
  w.part_size = part_size;
  w.max_size = max_size;
  w.upload_concurrency = p.upload_concurrency < 1 ? 3 : p.upload_concurrency;
  w.buffer_pool = p.buffer_pool;
  w.write_quota = p.write_quota;
  w.shared_upload_limiter = p.shared_upload_limiter;
  w.upload_permits = new_shared_semaphore(static_cast<std::size_t>(w.upload_concurrency));
  w.part_queue = new_part_queue(part_size);
  w.next_write_offset = start;
  w.carry_over_existing = carry_over;
  // The open's own store: its failure fails the open with the system's text, and nothing else
  // happens (no line, no request; a resumed upload stays on the service). Stores made at a flush
  // abort the stream instead (init_store).
  auto store = co_await make_store(w, resumed + 1, checkpoint ? static_cast<std::uint64_t>(start) : 0);
  if (!store) co_return std::unexpected(std::move(store.error()));
  w.store = std::move(*store);
  spawn_tasks(w);
  impl->id = base::uuid_v4();
  impl->bucket = p.bucket;
  impl->key = p.key;
  impl->shared = shared;
  impl->current_size.store(start);
  co_return std::make_shared<WriteStream>(std::move(impl));
}

// ---- the handle

WriteStream::WriteStream(std::unique_ptr<WriteStreamImpl> impl) : impl_(std::move(impl)) {}

WriteStream::~WriteStream() { log_write_stream_dropped(*impl_); }

std::int64_t WriteStream::current_size() const noexcept { return impl_->current_size.load(); }
const std::string& WriteStream::key() const noexcept { return impl_->key; }
ObjectResult WriteStream::object_result() const { return *impl_->shared->object_result.load(); }
std::string WriteStream::abort_reason() const { return impl_->shared->load_abort_reason(); }
std::string WriteStream::upload_id() const { return load_upload_id(*impl_->shared); }
std::string WriteStream::idempotent_id() const { return *impl_->shared->idempotent_id.load(); }

// ---- write

awaitable<UniResult<std::uint64_t>> WriteStream::async_write(std::span<const std::byte> data, std::int64_t offset) {
  if (impl_->closed.load()) co_return std::unexpected(client_error_from_str("write on closed object writer"));
  auto lock = co_await impl_->writer_mutex.lock();
  if (impl_->closed.load()) co_return std::unexpected(client_error_from_str("write on closed object writer"));
  ObjectWriter& w = impl_->writer;
  const auto& t = w.shared->target;
  if (offset != w.next_write_offset) {
    log_at(base::log::Level::warn, fmt::format("[write_stream] unexpected start to write, expect {}, actual {}, bucket {}, key {}",
                                               w.next_write_offset, offset, t.bucket, t.key));
    co_return std::unexpected(client_error_from_str(
        fmt::format("unexpected start to write, expect {}, actual {}", w.next_write_offset, offset)));
  }
  if (auto reason = w.shared->load_abort_reason(); !reason.empty()) {
    co_return std::unexpected(client_error_from_str(reason));
  }
  if (data.empty()) co_return std::uint64_t{0};
  if (w.next_write_offset + static_cast<std::int64_t>(data.size()) > w.max_size) {
    log_at(base::log::Level::warn,
           fmt::format("[write_stream] exceed the max size, max size is {}, bucket {}, key {}", w.max_size, t.bucket, t.key));
    co_return std::unexpected(client_error_from_str(fmt::format("exceed the max size, max size is {}", w.max_size)));
  }
  if (w.carry_over_existing && !w.shared->is_append_mode()) {
    if (auto carried = co_await carry_over_existing_object(w); !carried) co_return std::unexpected(carried.error());
    w.carry_over_existing = false;
  }
  auto taken = co_await dispatch_current_part(w, data);
  if (!taken) co_return taken;
  w.next_write_offset += static_cast<std::int64_t>(*taken);
  impl_->current_size.fetch_add(static_cast<std::int64_t>(*taken));
  co_return taken;
}

// ---- flush

awaitable<UniResult<void>> WriteStream::async_flush() {
  if (impl_->closed.load()) co_return std::unexpected(client_error_from_str("flush on closed object writer"));
  auto lock = co_await impl_->writer_mutex.lock();
  if (impl_->closed.load()) co_return std::unexpected(client_error_from_str("flush on closed object writer"));
  ObjectWriter& w = impl_->writer;
  auto& shared = *w.shared;
  const auto& t = shared.target;
  if (auto reason = shared.load_abort_reason(); !reason.empty()) co_return std::unexpected(client_error_from_str(reason));
  auto handed = co_await flush_current_part(w);
  w.finish_signal->signal_finish(1);
  if (!handed) co_return handed;
  co_await seal_writer(w);
  if (auto reason = shared.load_abort_reason(); !reason.empty()) co_return std::unexpected(client_error_from_str(reason));
  if (!shared.is_append_mode()) {
    if (auto completed = co_await complete_upload(w.shared); !completed) co_return completed;
    auto type = co_await timed::head_bucket(shared.client, t.bucket);
    if (!type) {
      co_await shared.abort(fmt::format("[write_stream] get bucket type after flush failed, bucket {}, key {}, {}",
                                        t.bucket, t.key, type.error().to_string()));
      co_return std::unexpected(std::move(type.error()));
    }
    // Later writes go on by appends where the service takes an append to the object just
    // completed: in a hierarchical bucket, never on the directory service (which has no appends
    // although its spaces answer as hierarchical) and never for an encrypted object (appends carry
    // no encryption). Everywhere else they carry the object into a new upload.
    const bool appendable = type->is_hns && !t.options.sse && !shared.client->backend->is_directory_service();
    if (!appendable) co_return co_await restart_after_flush(w);
    set_append_mode(shared);
  }
  recreate_part_queue(w);
  if (auto made = co_await init_store(w, 1, 0); !made) co_return made;
  spawn_tasks(w);
  co_return UniResult<void>{};
}

// ---- close

// Publishes the one close's outcome to every caller of close, on every way out of the close task:
// also when the runtime cancels the task or refuses to start it (its frame is then destroyed with
// this parameter in it), so that no caller waits for an outcome that never comes.
struct WriteStream::CloseReport {
  explicit CloseReport(std::shared_ptr<WriteStream> stream) : self(std::move(stream)) {}
  CloseReport(CloseReport&& other) noexcept : self(std::move(other.self)) {}
  CloseReport& operator=(CloseReport&&) = delete;
  ~CloseReport() {
    if (self) publish(std::unexpected(client_error_from_str("close of the write stream was cancelled")));
  }
  void publish(UniResult<void> result) {
    auto& impl = *self->impl_;
    impl.close_outcome.store(std::optional<UniResult<void>>(std::move(result)));
    impl.close_done.notify_all();
    self.reset();
  }
  std::shared_ptr<WriteStream> self;
};

awaitable<UniResult<void>> WriteStream::async_close() {
  bool expected = false;
  auto done = impl_->close_done.notified();
  if (impl_->closed.compare_exchange_strong(expected, true)) {
    // The work runs as a task of its own, so that every caller gets the one outcome even when the
    // first caller stops waiting.
    impl_->close_task = base::spawn(impl_->shared->client->executor, run_close(CloseReport(shared_from_this())));
  }
  for (;;) {
    if (auto outcome = impl_->close_outcome.load(); *outcome) co_return **outcome;
    co_await std::move(done);
    done = impl_->close_done.notified();
  }
}

awaitable<void> WriteStream::run_close(CloseReport report) {
  WriteStreamImpl* impl_ = report.self->impl_.get();
  UniResult<void> result;
  {
    auto lock = co_await impl_->writer_mutex.lock();
    ObjectWriter& w = impl_->writer;
    result = co_await close_writer(w);
    if (result && !w.shared->is_result_published()) result = co_await put_empty_object(*w.shared);
  }
  report.publish(std::move(result));
}

// ---- abort on release

awaitable<UniResult<void>> WriteStream::abort_on_release() {
  if (impl_->closed.load()) co_return std::unexpected(client_error_from_str("abort on closed object writer"));
  auto lock = co_await impl_->writer_mutex.lock();
  co_await impl_->writer.shared->abort("user abort");
  // Nothing more will be written: let the background tasks drain what they hold and end.
  if (!impl_->closed.load()) shut_pipeline(impl_->writer);
  co_return UniResult<void>{};
}

// ---- the file system's write task

awaitable<void> run_seq_write(WriteStreamRef stream, std::vector<std::byte> data,
                              std::shared_ptr<std::atomic<std::uint64_t>> reservation, std::uint64_t reserved,
                              base::OneshotSender<UniResult<std::uint64_t>> reply) {
  const std::int64_t offset = current_size_of(*stream);
  auto result = co_await stream->async_write(data, offset);
  if (reservation) {
    std::uint64_t value = reservation->load();
    while (!reservation->compare_exchange_weak(value, value < reserved ? 0 : value - reserved)) {
    }
  }
  (void)reply.send(std::move(result));
  stream.reset();
  std::vector<std::byte>().swap(data);
}

}  // namespace qoz::nc::write
