// The reader's side of a read stream: the read loop, fetcher rotation and read-ahead, seeking
// within buffered data and the whole-object CRC-64 check. Everything here runs in the reading
// task with the stream's fetch lock held.
#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/crc.hpp"
#include "base/log.hpp"
#include "nativeclient/read/block_cache.hpp"
#include "nativeclient/read/read_stream_impl.hpp"
#include "nativeclient/services/common.hpp"

namespace qoz::nc {
namespace {

constexpr std::int64_t kMaxReadSize = 1024 * 1024;
constexpr std::int64_t kStartReadSize = 128 * 1024;
constexpr std::int64_t kNearBackward = 1024 * 1024;

void log_error(std::string message) {
  QLOG(error, common_log_target(), std::move(message), base::log::kv("module", kReadStreamModule));
}

}  // namespace

boost::asio::awaitable<std::optional<PrefetchChunk>> ReadStream::Impl::next_chunk(ObjectFetcher& fetcher,
                                                                                  std::int64_t n) {
  std::optional<PrefetchChunk> chunk;
  if (fetcher.pending) {
    chunk = std::move(fetcher.pending);
    fetcher.pending.reset();
  } else {
    chunk = co_await fetcher.chunks->recv();
  }
  if (!chunk) co_return std::nullopt;
  if (chunk->ready_len() > n) {
    auto front = chunk->split_front(n);
    set_pending_chunk(fetcher.pending, std::move(*chunk));
    if (!front) co_return std::nullopt;  // nothing wanted: the chunk stays pending
    chunk = std::move(front);
  }
  co_await fetcher.window->take_window_bytes(chunk->ready_len());
  co_return chunk;
}

boost::asio::awaitable<void> ReadStream::Impl::advance_prefetch() {
  if (!state.current) {
    FetcherPtr next;
    if (!state.queued.empty()) {
      next = std::move(state.queued.front());
      state.queued.pop_front();
    } else {
      next = co_await start_prefetch();
    }
    if (!next) co_return;
    next->signal();
    state.current = std::move(next);
  }
  ObjectFetcher& current = *state.current;
  const auto [remaining, length] = co_await current.window->window_state();
  if (remaining <= 0) {
    co_await clear_chunks(current);
    if (current.crc) {
      if (length != kAllOnes) {
        state.crc64 = base::crc64_combine(state.crc64, current.crc->load(std::memory_order_acquire), length);
      }
      current.crc.reset();
    }
    FetcherPtr next;
    if (!state.queued.empty()) {
      next = std::move(state.queued.front());
      state.queued.pop_front();
    } else {
      next = co_await start_prefetch();
    }
    if (next) {
      next->signal();
      state.current = std::move(next);
    }
    co_return;
  }
  if (state.sequential_reads < 3) co_return;
  if (buffer_quota && buffer_quota->limit_reached()) co_return;
  if (static_cast<std::int64_t>(state.queued.size()) < prefetch_depth) {
    if (auto next = co_await start_prefetch()) state.queued.push_back(std::move(next));
    co_return;
  }
  // The stream's own depth is full: borrow from the client-wide pool, up to the per-stream cap.
  if (!extra_fetchers_below(state, kMaxSharedFetchers)) co_return;
  if (!shared_pool->try_increment_below()) co_return;
  auto next = co_await start_prefetch();
  if (!next) {
    shared_pool->decrement();
    co_return;
  }
  state.shared_fetchers->fetch_add(1, std::memory_order_acq_rel);
  next->shared_slot = true;
  state.queued.push_back(std::move(next));
}

boost::asio::awaitable<UniResult<std::pair<bool, bool>>> ReadStream::Impl::try_seek(std::int64_t offset) {
  using Answer = UniResult<std::pair<bool, bool>>;
  const Answer not_moved{std::pair{false, false}};
  const std::int64_t d = state.read_offset - offset;
  if (d > 0) {
    if (d > state.history.queued_bytes()) co_return not_moved;
    std::deque<PrefetchChunk> replay;
    std::int64_t gathered = 0;
    while (gathered < d) {
      auto chunk = state.history.pop_history_back();
      if (!chunk) break;
      const std::int64_t len = chunk->ready_len();
      const std::int64_t wanted = d - gathered;
      if (len > wanted) {
        if (auto front = chunk->split_front(len - wanted)) state.history.push_history_back(std::move(*front));
      }
      gathered += chunk->ready_len();
      replay.push_front(std::move(*chunk));
    }
    if (replay.empty()) co_return not_moved;
    if (auto current = std::move(state.current)) {
      const auto [remaining, length] = co_await current->window->window_state();
      (void)length;
      if (remaining > 0) {
        current->reset_signal();
        state.queued.push_front(std::move(current));
      } else {
        co_await clear_chunks(*current);
      }
    }
    auto channel = ChunkChannel::new_chunk_channel(replay.size());
    std::int64_t total = 0;
    for (auto& chunk : replay) {
      total += chunk.ready_len();
      (void)co_await channel->send(std::move(chunk), *stopping, *stop_notify);
    }
    channel->close();
    auto replayed = std::make_unique<ObjectFetcher>();
    replayed->window = std::make_shared<WindowCell>(static_cast<std::uint64_t>(total));
    replayed->fetched = std::make_shared<std::atomic<std::uint64_t>>(static_cast<std::uint64_t>(total));
    replayed->start_offset = offset;
    replayed->max_read_size = state.max_read_size;
    replayed->cancel = std::make_shared<base::Notify>();
    replayed->signalled = std::make_shared<std::atomic<bool>>(false);
    replayed->signal_notify = std::make_shared<base::Notify>();
    replayed->chunks = std::move(channel);
    replayed->signal();
    state.current = std::move(replayed);
    state.read_offset = offset;
    co_return Answer{std::pair{true, d < kNearBackward}};
  }

  // Forward.
  FetcherPtr covering = std::move(state.current);
  if (!covering) co_return not_moved;
  if (const std::int64_t end = co_await covering->window_end(); offset >= end) {
    state.read_offset = end;
    co_await clear_chunks(*covering);
    covering.reset();
    while (!state.queued.empty()) {
      FetcherPtr next = std::move(state.queued.front());
      state.queued.pop_front();
      const std::int64_t next_end = co_await next->window_end();
      if (offset < next_end) {
        covering = std::move(next);
        break;
      }
      state.read_offset = next_end;
      co_await clear_chunks(*next);
    }
    state.history.clear_history();
    if (!covering) co_return not_moved;
  }
  if (offset >= covering->fetch_position() + kMaxForwardSkip) {
    co_await clear_chunks(*covering);
    co_return not_moved;
  }
  covering->signal();
  while (offset - state.read_offset > 0) {
    auto chunk = co_await next_chunk(*covering, offset - state.read_offset);
    if (!chunk) {
      co_await clear_chunks(*covering);
      co_return not_moved;
    }
    if (chunk->error()) {
      UniError error = *chunk->error();
      chunk->release_quota();
      co_await clear_chunks(*covering);
      co_return std::unexpected(std::move(error));
    }
    state.read_offset += chunk->ready_len();
    if (state.keep_history) state.history.push_history(std::move(*chunk));
  }
  state.current = std::move(covering);
  co_return Answer{std::pair{true, true}};
}

boost::asio::awaitable<UniResult<void>> ReadStream::Impl::verify_crc64(std::uint64_t size, std::uint64_t expected,
                                                                      std::int64_t offset) {
  if (state.current) {
    ObjectFetcher& current = *state.current;
    const auto [remaining, length] = co_await current.window->window_state();
    if (remaining != 0) co_return UniResult<void>{};
    if (current.crc) {
      state.crc64 = base::crc64_combine(state.crc64, current.crc->load(std::memory_order_acquire), length);
      current.crc.reset();
    }
  }
  const auto object_size = static_cast<std::int64_t>(size);
  if (state.next_offset < object_size || state.read_offset < object_size || !state.crc_active) {
    co_return UniResult<void>{};
  }
  const std::string& bucket = info->bucket;
  const std::string& key = *info->key;
  // The service's value may have come with the answers after the opener's snapshot was taken.
  if (expected == 0) expected = info->crc64_now().first;
  bool match = true;
  if (expected != 0) {
    match = expected == state.crc64;
  } else if (size == 0) {
    match = state.crc64 == 0;
  } else if (state.crc64 != 0) {
    QLOG(warn, common_log_target(),
         fmt::format("[read_stream] encounter crc64 is zero, actual {}, bucket {} with key {}", state.crc64, bucket, key),
         base::log::kv("module", kReadStreamModule));
  }
  if (match) co_return UniResult<void>{};
  const std::uint64_t actual = state.crc64;
  log_error(fmt::format("[read_stream] mismatched crc64, expected {}, actual {}, bucket {}, key {}", actual, expected,
                        bucket, key));
  const MetricLabel labels[] = {{"bucket", bucket}};
  co_await client->metrics->counter("qozclient.read.mismatch.crc", 1, labels);
  // The pass keeps its value and stays armed: bytes handed out earlier in it failed the check, so
  // a read at the end, or a retry from the failing read's offset, fails again instead of passing
  // unchecked.
  co_await stop_fetcher(offset);
  // Blocks of this version in the local cache may hold the bad bytes (stored with a CRC-32 of the
  // bytes as they arrived, so they pass their own check): forget them, so a later pass fetches
  // from the service instead of serving them again.
  if (block_cache && size > 0) {
    const auto id = new_cached_object_id(info->bucket, *info->key, info->get_object_info().value_or(""), std::nullopt);
    const auto blocks = static_cast<std::int64_t>((size - 1) / static_cast<std::uint64_t>(block_cache->block_size())) + 1;
    for (std::int64_t index = 0; index < blocks; ++index) co_await block_cache->remove_block(id, index);
  }
  co_return std::unexpected(client_error_from_str(fmt::format(
      "[read_stream] mismatched crc64, expected {}, actual {}, bucket {} with key {}", actual, expected, bucket, key)));
}

boost::asio::awaitable<UniResult<ChunkQueue>> ReadStream::Impl::read_chunks(std::int64_t offset, std::int64_t size,
                                                                         bool first_chunk_only) {
  if (closed.load(std::memory_order_acquire)) {
    co_return std::unexpected(client_error_from_str("read on closed object fetcher"));
  }
  if (offset < 0 || size < 0) co_return std::unexpected(client_error_from_str("invalid input"));
  auto guard = co_await fetch_mutex.lock();
  state.max_read_size = std::min(std::max(state.max_read_size, size), kMaxReadSize);
  // A stream whose object is not known yet learns it from its first window's answer; start that
  // window now rather than wait for information nobody is fetching.
  if (!info->object_info_is_set().first && !state.current && state.queued.empty()) {
    state.read_offset = offset;
    state.next_offset = offset;
    start_first_window(std::nullopt);
  }
  const auto values = co_await info->wait_filled();
  if (values.error) co_return std::unexpected(*values.error);
  const auto object_size = static_cast<std::int64_t>(values.size);
  const std::int64_t n = (offset >= 0 && offset <= object_size) ? std::min(object_size - offset, size) : 0;
  if (n <= 0) {
    auto verified = co_await verify_crc64(values.size, values.crc64, offset);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    co_return new_chunk_queue();
  }
  if (offset == 0 && n == kStartReadSize && state.history.empty() && state.queued.empty() && !full_first_window) {
    state.window = kMinWindow + kStartReadSize;
  }
  if (offset == 0 && state.check_crc) {
    state.crc_active = true;
    state.crc64 = 0;
  }
  if (offset == state.read_offset) {
    ++state.sequential_reads;
  } else {
    state.crc_active = false;
    auto moved = co_await try_seek(offset);
    if (!moved) {
      log_error(fmt::format("[read_stream] try seek to start {} failed, bucket {}, key {}, {}", offset, info->bucket,
                            *info->key, moved.error().to_string()));
      co_await stop_fetcher(offset);
      co_return std::unexpected(std::move(moved.error()));
    }
    if (!moved->first) {
      co_await stop_fetcher(offset);
      state.sequential_reads = 0;
    } else if (moved->second) {
      ++state.sequential_reads;
    }
  }
  co_await advance_prefetch();

  std::int64_t remaining = n;
  std::optional<ChunkQueue> queue;
  const auto finish = [&]() -> boost::asio::awaitable<UniResult<ChunkQueue>> {
    auto verified = co_await verify_crc64(values.size, values.crc64, offset);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    co_return queue ? std::move(*queue) : new_chunk_queue();
  };
  while (remaining > 0) {
    if (!state.current) {
      // Bytes inside the object are still owed and no fetcher covers them: the windows planned
      // past the read position were dropped. Answering short would tell the caller the object
      // ends here, so fetching starts again at the read position (outside the CRC pass, whose
      // windows no longer come in order).
      QLOG(warn, common_log_target(),
           fmt::format("[read_stream] no fetcher at offset {} of {}, fetching again, bucket {}, key {}",
                       state.read_offset, object_size, info->bucket, *info->key),
           base::log::kv("module", kReadStreamModule));
      state.crc_active = false;
      co_await stop_fetcher(state.read_offset);
      co_await advance_prefetch();
      if (!state.current) {
        const std::int64_t at = state.read_offset;
        co_await stop_fetcher(offset);
        log_error(fmt::format("[read_stream] no fetcher can start at offset {} of {}, bucket {}, key {}", at,
                              object_size, info->bucket, *info->key));
        co_return std::unexpected(client_error_from_str(
            fmt::format("[read_stream] read ends at {} inside the object's {} bytes", at, object_size)));
      }
    }
    auto chunk = co_await next_chunk(*state.current, remaining);
    if (!chunk) {
      co_await stop_fetcher(offset);
      log_error(fmt::format("[read_stream] read chunk error, get none, bucket {}, key {}", info->bucket, *info->key));
      co_return std::unexpected(client_error_from_str("read chunk error, get none"));
    }
    if (chunk->error()) {
      co_await stop_fetcher(offset);
      log_error(fmt::format("[read_stream] read chunk error, bucket {}, key {}, {}", info->bucket, *info->key,
                            chunk->error()->to_string()));
      co_return std::unexpected(*chunk->error());
    }
    if (chunk->offset() != state.read_offset) {
      const std::int64_t expected = state.read_offset;
      const std::int64_t actual = chunk->offset();
      log_error(fmt::format("[read_stream] mismatch startOffset, expected {}, actual {}, bucket {}, key {}", expected,
                            actual, info->bucket, *info->key));
      // The fetchers no longer line up with the reader: drop them, so the next read at this
      // offset fetches afresh instead of meeting the same chunk again.
      chunk.reset();
      co_await stop_fetcher(offset);
      co_return std::unexpected(client_error_from_str(
          fmt::format("[read_stream] mismatch startOffset, expected {}, actual {}", expected, actual)));
    }
    if (state.keep_history) {
      if (auto copy = chunk->try_clone_chunk()) {
        state.history.push_history(std::move(*copy));
      } else {
        state.history.clear_history();
      }
    }
    const std::int64_t len = chunk->ready_len();
    state.read_offset += len;
    if (first_chunk_only || (!queue && len == remaining)) {
      queue = new_chunk_queue(std::move(*chunk), static_cast<std::uint64_t>(len));
      co_return co_await finish();
    }
    co_await advance_prefetch();
    if (!queue) queue = new_chunk_queue();
    push_chunk(*queue, std::move(*chunk), static_cast<std::uint64_t>(len));
    remaining -= len;
  }
  co_return co_await finish();
}

}  // namespace qoz::nc
