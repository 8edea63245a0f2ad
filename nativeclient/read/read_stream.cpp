// Construction, fetcher start, stop, close and drop of a read stream.
#include "nativeclient/read/read_stream.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "nativeclient/read/read_stream_impl.hpp"
#include "nativeclient/services/common.hpp"

namespace qoz::nc {
namespace {
}  // namespace

std::shared_ptr<PrefetchPool> new_prefetch_pool(std::int64_t limit) { return std::make_shared<PrefetchPool>(limit); }

std::shared_ptr<ReadStream> open_object_read_stream(const ClientCoreRef& client, ReadStreamConfig config) {
  const ReadStreamSettings& read = client->read;
  if (config.chunk_size < 1) config.chunk_size = read.chunk_size;
  config.prefetch_depth = read.prefetch_depth;
  config.read_retries = static_cast<std::uint64_t>(std::max<std::int64_t>(read.body_retries, 0));
  config.buffer_quota = read.buffer_quota;
  return ReadStream::create(std::move(config), client, read.prefetch_pool);
}

std::shared_ptr<ReadStream> ReadStream::create(ReadStreamConfig config, ClientCoreRef client,
                                               std::shared_ptr<PrefetchPool> shared_pool) {
  return std::shared_ptr<ReadStream>(new ReadStream(Impl::make(std::move(config), std::move(client), std::move(shared_pool))));
}

std::unique_ptr<ReadStream::Impl> ReadStream::Impl::make(ReadStreamConfig config, ClientCoreRef client,
                                                         std::shared_ptr<PrefetchPool> shared_pool) {
  auto impl = std::make_unique<Impl>();
  impl->id = base::uuid_v4();
  impl->sse = std::move(config.sse);
  impl->chunk_size = config.chunk_size < 1 ? kDefaultChunkSize : config.chunk_size;
  impl->prefetch_depth = config.prefetch_depth < 1 ? kDefaultPrefetchDepth : config.prefetch_depth;
  impl->full_first_window = config.full_first_window;
  impl->read_retries = config.read_retries;
  impl->client = std::move(client);
  impl->shared_pool = shared_pool ? std::move(shared_pool) : new_prefetch_pool(0);
  impl->block_cache = std::move(config.block_cache);
  impl->buffer_quota = std::move(config.buffer_quota);
  impl->info->bucket = std::move(config.bucket);
  impl->info->key = std::make_shared<const std::string>(std::move(config.key));
  impl->info->uploaded_part = std::move(config.uploaded_part);
  impl->info->version_id = std::move(config.version_id);
  impl->info->values.crc32c = config.object_crc32c;
  if (config.object_info_known && config.etag) {
    impl->info->values.etag = std::move(config.etag);
    impl->info->values.size = config.object_size;
    impl->info->values.crc64 = config.object_crc64.value_or(0);
    impl->info->values.crc64_known = config.object_crc64.has_value();
  }
  FetchState& s = impl->state;
  s.window = impl->first_window();
  s.keep_history = config.keep_history;
  s.check_crc = config.check_crc;
  s.crc_active = config.check_crc;
  return impl;
}

ReadStream::ReadStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReadStream::~ReadStream() {
  bool expected = false;
  if (impl_->stopping->compare_exchange_strong(expected, true)) impl_->stop_notify->notify_all();
  QLOG(info, audit_log_target(),
       fmt::format("[read_stream] read stream dropped, bucket: {}, key: {}, request count: {}, request_cost: {} ms, id: {}",
                   impl_->info->bucket, *impl_->info->key, request_count(), request_cost_ms(), impl_->id),
       base::log::kv("module", kReadStreamModule));
  // Fetchers still held are let go without being cleared: their tasks see the stop signal and end.
}

const std::string& ReadStream::id() const noexcept { return impl_->id; }
std::int32_t ReadStream::request_count() const noexcept { return impl_->counters->count.load(); }
std::uint64_t ReadStream::request_cost_ms() const noexcept { return impl_->counters->cost_ms.load(); }

boost::asio::awaitable<UniResult<std::optional<UniChunk>>> ReadStream::read(std::int64_t offset, std::int64_t size,
                                                                          bool first_chunk_only) {
  auto queue = co_await impl_->read_chunks(offset, size, first_chunk_only);
  if (!queue) co_return std::unexpected(std::move(queue.error()));
  co_return take_queued_bytes(*queue);
}

boost::asio::awaitable<UniResult<std::size_t>> ReadStream::read_into(std::int64_t offset, std::span<std::byte> dest) {
  auto queue = co_await impl_->read_chunks(offset, static_cast<std::int64_t>(dest.size()), false);
  if (!queue) co_return std::unexpected(std::move(queue.error()));
  std::size_t copied = 0;
  for (const auto& c : queue->chunks) {
    if (c.ready_len() <= 0) continue;
    // The run never holds more than was asked for; the copy is clamped to `dest` all the same.
    const auto bytes = c.data()->bytes;
    const std::size_t n = std::min(bytes.size(), dest.size() - copied);
    std::memcpy(dest.data() + copied, bytes.data(), n);
    copied += n;
  }
  co_return copied;
}

boost::asio::awaitable<UniResult<std::vector<UniChunk>>> ReadStream::read_chunks(std::int64_t offset,
                                                                                 std::int64_t size) {
  auto queue = co_await impl_->read_chunks(offset, size, false);
  if (!queue) co_return std::unexpected(std::move(queue.error()));
  std::vector<UniChunk> chunks;
  chunks.reserve(queue->chunks.size());
  for (auto& c : queue->chunks) {
    if (auto data = c.take_data(); data && !data->bytes.empty()) chunks.push_back(std::move(*data));
  }
  co_return chunks;
}

boost::asio::awaitable<void> ReadStream::start_read_stream(std::optional<PrefetchPermit> permit) {
  auto guard = co_await impl_->fetch_mutex.lock();
  if (impl_->state.current || !impl_->state.queued.empty()) co_return;  // already fetching; permit dropped
  impl_->start_first_window(std::move(permit));
}

boost::asio::awaitable<void> ReadStream::close() {
  bool expected = false;
  if (!impl_->closed.compare_exchange_strong(expected, true)) co_return;
  expected = false;
  if (!impl_->stopping->compare_exchange_strong(expected, true)) co_return;
  impl_->stop_notify->notify_all();
  auto guard = co_await impl_->fetch_mutex.lock();
  co_await impl_->stop_fetcher(0);
}

std::pair<FetcherPtr, std::int64_t> ReadStream::Impl::new_object_fetcher(bool size_known, std::int64_t size) {
  std::int64_t len = state.window;
  if (size_known && state.next_offset + state.window > size) len = size - state.next_offset;
  auto f = std::make_unique<ObjectFetcher>();
  f->window = size_known ? std::make_shared<WindowCell>(static_cast<std::uint64_t>(len)) : std::make_shared<WindowCell>();
  if (state.crc_active) f->crc = std::make_shared<std::atomic<std::uint64_t>>(0);
  f->fetched = std::make_shared<std::atomic<std::uint64_t>>(0);
  f->cancel = std::make_shared<base::Notify>();
  f->signalled = std::make_shared<std::atomic<bool>>(false);
  f->signal_notify = std::make_shared<base::Notify>();
  f->chunks = ChunkChannel::with_budget(ChunkChannel::kFetcherBudget);
  f->start_offset = state.next_offset;
  f->max_read_size = state.max_read_size;
  return {std::move(f), len};
}

void ReadStream::Impl::spawn_prefetch_task(ObjectFetcher& fetcher, std::int64_t initial_length, bool complete_window,
                                           std::optional<PrefetchPermit> permit) {
  auto ctx = std::make_shared<FetchContext>();
  ctx->client = client;
  ctx->info = info;
  ctx->sse = sse;
  ctx->cache = block_cache;
  ctx->quota = buffer_quota;
  ctx->counters = counters;
  ctx->stopping = stopping;
  ctx->stop_notify = stop_notify;
  ctx->window = fetcher.window;
  if (complete_window) ctx->window_to_complete = fetcher.window;
  ctx->fetched = fetcher.fetched;
  ctx->chunks = fetcher.chunks;
  ctx->cancel = fetcher.cancel;
  ctx->signalled = fetcher.signalled;
  ctx->signal_notify = fetcher.signal_notify;
  ctx->crc = fetcher.crc;
  ctx->start_offset = fetcher.start_offset;
  ctx->initial_length = initial_length;
  ctx->max_read_size = fetcher.max_read_size;
  ctx->read_retries = read_retries;
  fetcher.task = base::spawn(client->executor, run_fetcher(std::move(ctx), std::move(permit)));
}

boost::asio::awaitable<FetcherPtr> ReadStream::Impl::start_prefetch(std::optional<PrefetchPermit> permit) {
  const auto values = co_await info->wait_filled();
  const auto size = static_cast<std::int64_t>(values.size);  // a failed fill reads as −1
  if (state.next_offset >= size) co_return nullptr;  // the permit goes back as it is dropped
  auto [fetcher, len] = new_object_fetcher(true, size);
  state.next_offset += len;
  state.window = std::min(len * kWindowGrowth, chunk_size);
  spawn_prefetch_task(*fetcher, len, false, std::move(permit));
  co_return std::move(fetcher);
}

void ReadStream::Impl::start_first_window(std::optional<PrefetchPermit> permit) {
  const auto [known, size] = info->object_info_is_set();
  if (known && state.next_offset >= static_cast<std::int64_t>(size)) return;
  auto [fetcher, len] = new_object_fetcher(known, static_cast<std::int64_t>(size));
  state.next_offset += len;
  state.window = std::min(len * kWindowGrowth, chunk_size);
  spawn_prefetch_task(*fetcher, len, !known, std::move(permit));
  fetcher->signal();
  state.current = std::move(fetcher);
}

boost::asio::awaitable<void> ReadStream::Impl::clear_chunks(ObjectFetcher& fetcher) {
  fetcher.chunks->close();
  fetcher.cancel->notify_all();
  while (fetcher.chunks->try_recv()) {
  }
  fetcher.pending.reset();
  if (fetcher.shared_slot) {
    fetcher.shared_slot = false;  // a fetcher cleared twice gives its slot back once
    shared_pool->decrement();
    state.shared_fetchers->fetch_sub(1, std::memory_order_acq_rel);
  }
  if (fetcher.task.valid()) (void)co_await fetcher.task.join();
}

boost::asio::awaitable<void> ReadStream::Impl::stop_fetcher(std::int64_t offset) {
  if (auto current = std::move(state.current)) co_await clear_chunks(*current);
  state.history.clear_history();
  while (!state.queued.empty()) {
    auto f = std::move(state.queued.front());
    state.queued.pop_front();
    co_await clear_chunks(*f);
  }
  state.read_offset = offset;
  state.next_offset = offset;
  state.window = first_window();
  state.sequential_reads = 0;
}

}  // namespace qoz::nc
