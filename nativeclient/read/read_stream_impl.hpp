// The inside of a ReadStream (internal to nativeclient/read). Fields fixed at creation, the shared
// parts its prefetch tasks hold clones of, and the FetchState that only a holder of `fetch_mutex`
// touches (the reader, start, close).
#pragma once

#include <deque>
#include <memory>

#include "base/mutex.hpp"
#include "nativeclient/read/fetch_parts.hpp"
#include "nativeclient/read/read_stream.hpp"

namespace qoz::nc {

using FetcherPtr = std::unique_ptr<ObjectFetcher>;

struct FetchState {
  FetcherPtr current;
  std::deque<FetcherPtr> queued;  // front = next to become current
  std::shared_ptr<std::atomic<std::int64_t>> shared_fetchers = std::make_shared<std::atomic<std::int64_t>>(0);
  std::int64_t max_read_size = 128 * 1024;
  std::int64_t read_offset = 0;
  std::int64_t window = 0;
  std::int64_t next_offset = 0;
  ChunkHistory history;
  std::int64_t sequential_reads = 0;
  std::uint64_t crc64 = 0;
  bool keep_history = false;
  bool check_crc = false;
  bool crc_active = false;
};

// Whether fewer than `bound` fetchers borrowed from the client-wide pool run for the stream.
inline bool extra_fetchers_below(const FetchState& state, std::int64_t bound) {
  return state.shared_fetchers->load(std::memory_order_acquire) < bound;
}

struct ReadStream::Impl {
  // A stream's inside as ReadStream::create builds it (tests drive it directly).
  static std::unique_ptr<Impl> make(ReadStreamConfig config, ClientCoreRef client,
                                    std::shared_ptr<PrefetchPool> shared_pool);

  std::string id;
  std::optional<UniSse> sse;
  std::int64_t chunk_size = 0;
  std::int64_t prefetch_depth = 0;
  bool full_first_window = true;
  std::uint64_t read_retries = 0;
  ClientCoreRef client;
  std::shared_ptr<PrefetchPool> shared_pool;
  std::shared_ptr<BlockCache> block_cache;
  std::shared_ptr<QuotaLimiter> buffer_quota;
  std::atomic<bool> closed{false};
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::Notify> stop_notify = std::make_shared<base::Notify>();
  std::shared_ptr<ObjectInfo> info = std::make_shared<ObjectInfo>();
  std::shared_ptr<RequestCounters> counters = std::make_shared<RequestCounters>();

  base::Mutex fetch_mutex;
  FetchState state;  // guarded by fetch_mutex

  std::int64_t first_window() const { return full_first_window ? chunk_size : kMinWindow; }

  // Fetcher start (read_stream.cpp).
  std::pair<FetcherPtr, std::int64_t> new_object_fetcher(bool size_known, std::int64_t size);
  void spawn_prefetch_task(ObjectFetcher& fetcher, std::int64_t initial_length, bool complete_window,
                           std::optional<PrefetchPermit> permit);
  // The next window's fetcher, none when the object has no bytes past the windows started; a
  // permit given is handed to the task, or dropped with no window to start.
  boost::asio::awaitable<FetcherPtr> start_prefetch(std::optional<PrefetchPermit> permit = std::nullopt);
  // The first window while the object's size may be unknown; the caller holds the lock.
  void start_first_window(std::optional<PrefetchPermit> permit);
  boost::asio::awaitable<void> clear_chunks(ObjectFetcher& fetcher);
  boost::asio::awaitable<void> stop_fetcher(std::int64_t offset);

  // The reader (read_loop.cpp).
  boost::asio::awaitable<void> advance_prefetch();
  // (moved, near): whether the read position moved to `offset` within what is at hand (backward
  // from the history, forward within the fetchers' windows), and whether the move counts as a
  // sequential read.
  boost::asio::awaitable<UniResult<std::pair<bool, bool>>> try_seek(std::int64_t offset);
  boost::asio::awaitable<UniResult<void>> verify_crc64(std::uint64_t size, std::uint64_t expected, std::int64_t offset);
  boost::asio::awaitable<std::optional<PrefetchChunk>> next_chunk(ObjectFetcher& fetcher, std::int64_t n);
  // The read's chunks in offset order; an empty queue when the read has no bytes.
  boost::asio::awaitable<UniResult<ChunkQueue>> read_chunks(std::int64_t offset, std::int64_t size,
                                                          bool first_chunk_only);
};

}  // namespace qoz::nc
