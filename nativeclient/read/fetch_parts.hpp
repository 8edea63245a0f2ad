// The records a read stream shares between its reader side and its prefetch tasks. Internal to
// nativeclient/read.
//
// Lock order: the stream's fetch lock first, then the short mutex of an ObjectInfo or a
// WindowCell, which is never held across a wait. The prefetch tasks never take the fetch lock;
// they meet the reader only through these records: the chunk channel, the window cell, the CRC
// accumulator, the `signalled` flag, the counters and the object information.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"
#include "base/task.hpp"
#include "nativeclient/read/block_cache.hpp"
#include "nativeclient/read/chunk.hpp"
#include "nativeclient/read/read_stream.hpp"
#include "nativeclient/services/client_core.hpp"
#include "nativeclient/services/permit_races.hpp"
#include "nativeclient/services/permits.hpp"
#include "nativeclient/services/quota_limiter.hpp"

namespace qoz::nc {

// The module the read path's log lines name.
inline constexpr std::string_view kReadStreamModule = "qoznativeclient_core::read_stream";
// The length a window is completed with when its fetch failed before it learnt one.
inline constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// What the object is, filled once: by the opener's knowledge, or by the first answer of the fetch
// side (a failure fills it with the error and a size of all ones, which starts no window).
struct ObjectInfo {
  std::string bucket;
  std::shared_ptr<const std::string> key;
  std::optional<UploadedPartRef> uploaded_part;  // present: the GETs read this part, not the object
  std::optional<std::string> version_id;

  struct Values {
    std::optional<std::string> etag;  // present = filled
    std::optional<UniError> error;
    std::optional<std::uint32_t> crc32c;
    std::uint64_t size = 0;
    std::uint64_t crc64 = 0;
    // Whether crc64 is what the service recorded (0: it recorded none). False while the object
    // is known only from an opener that did not know its CRC-64.
    bool crc64_known = false;
  };

  // Only the first call stores; a later one only fills a missing CRC-32C. Wakes the waiters.
  void set_object_info(std::string etag, std::uint64_t size, std::uint64_t crc64, std::optional<std::uint32_t> crc32c,
                       std::optional<UniError> error);
  // A CRC-32C from a later answer: kept when the cell is filled and has none. Wakes nobody.
  void object_info_status(std::optional<std::uint32_t> crc32c);
  // An answer of the service about the same object: its CRC-64 header (0 when absent) becomes the
  // object's when the opener did not know it.
  void fill_missing_crc64(std::uint64_t crc64);
  // The CRC-64 as known now, and whether the service's value is known.
  std::pair<std::uint64_t, bool> crc64_now() const;
  // A snapshot once filled (waits without a time limit).
  boost::asio::awaitable<Values> wait_filled();
  // Whether the cell is filled, and its size; never waits.
  std::pair<bool, std::uint64_t> object_info_is_set() const;
  // The entity tag once filled (empty after a failure), none before.
  std::optional<std::string> get_object_info() const;

  mutable std::mutex mutex;
  Values values;
  base::Notify filled;
};

// A fetcher's window, set once: its length and what the reader has not taken of it yet. It starts
// empty when the object's size was unknown as the fetcher was made; the fetch side sets it once it
// learns the size, or with kAllOnes (remaining −1) when it cannot fetch the window. The accessors
// wait until it is set, without a time limit.
class WindowCell {
 public:
  WindowCell() = default;
  explicit WindowCell(std::uint64_t length) : set_(true), remaining_(static_cast<std::int64_t>(length)), length_(length) {}
  // Sets the cell when it is empty (a set one is left as it is); wakes the waiters either way.
  void complete_once(std::uint64_t n);
  // (remaining, length).
  boost::asio::awaitable<std::pair<std::int64_t, std::uint64_t>> window_state();
  boost::asio::awaitable<std::uint64_t> window_length();
  // Subtracts a chunk the reader took.
  boost::asio::awaitable<void> take_window_bytes(std::int64_t n);

 private:
  std::mutex mutex_;
  bool set_ = false;
  std::int64_t remaining_ = 0;
  std::uint64_t length_ = 0;
  base::Notify wake_;
};

// Counters of the backend requests made for one stream (shown in its audit line).
struct RequestCounters {
  std::atomic<std::int32_t> count{0};
  std::atomic<std::uint64_t> cost_ms{0};
};

// The client-wide pool of extra read-ahead fetchers shared by all read streams.
struct PrefetchPool {
  explicit PrefetchPool(std::int64_t limit_) : limit(limit_) {}
  bool try_increment_below();
  void decrement() { used.fetch_sub(1, std::memory_order_acq_rel); }
  std::atomic<std::int64_t> used{0};
  const std::int64_t limit;
};

// The first wait of a prefetch task: its permit raced against the stop signal, whose waiter
// `stopped` the task registered before. The permit (none when no limit applies), or nullopt when
// the stop came first.
boost::asio::awaitable<std::optional<std::optional<OwnedPermit>>> acquire_prefetch_permit_unless_cancelled(
    std::optional<PrefetchPermit> permit, boost::asio::awaitable<void> stopped);

// What one prefetch task works with: clones of the stream's and its fetcher's shared parts.
struct FetchContext {
  ClientCoreRef client;
  std::shared_ptr<ObjectInfo> info;
  std::optional<UniSse> sse;
  std::shared_ptr<BlockCache> cache;
  std::shared_ptr<QuotaLimiter> quota;
  std::shared_ptr<RequestCounters> counters;
  std::shared_ptr<std::atomic<bool>> stopping;
  std::shared_ptr<base::Notify> stop_notify;

  std::shared_ptr<WindowCell> window;
  std::shared_ptr<WindowCell> window_to_complete;  // set only for a first window of unknown size
  std::shared_ptr<std::atomic<std::uint64_t>> fetched;
  std::shared_ptr<ChunkChannel> chunks;
  std::shared_ptr<base::Notify> cancel;
  QuotaModeFlag signalled;
  std::shared_ptr<base::Notify> signal_notify;  // woken when `signalled` is set
  std::shared_ptr<std::atomic<std::uint64_t>> crc;  // null: no whole-object check for this window

  std::int64_t start_offset = 0;
  std::int64_t initial_length = 0;
  std::int64_t max_read_size = 0;
  std::uint64_t read_retries = 0;
};

// The reader's record of one window.
struct ObjectFetcher {
  std::optional<PrefetchChunk> pending;
  std::shared_ptr<WindowCell> window;
  std::int64_t start_offset = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> fetched;
  std::shared_ptr<ChunkChannel> chunks;
  std::shared_ptr<base::Notify> cancel;
  QuotaModeFlag signalled;
  std::shared_ptr<base::Notify> signal_notify;
  std::shared_ptr<std::atomic<std::uint64_t>> crc;
  bool shared_slot = false;
  std::int64_t max_read_size = 0;
  base::JoinHandle<void> task;

  // Sets `signalled` once and wakes a quota wait of the task, so it re-checks under the full limit.
  void signal();
  void reset_signal() { signalled->store(false, std::memory_order_release); }
  std::int64_t fetch_position() const {
    return start_offset + static_cast<std::int64_t>(fetched->load(std::memory_order_acquire));
  }
  // Where the window ends, once its length is known.
  boost::asio::awaitable<std::int64_t> window_end() const {
    co_return start_offset + static_cast<std::int64_t>(co_await window->window_length());
  }
};

// The body of a prefetch task: the permit (or the stop, which ends it at once), the HEAD when the
// block path starts a window of unknown size, the fetch step, then close of the channel.
boost::asio::awaitable<void> run_fetcher(std::shared_ptr<FetchContext> ctx, std::optional<PrefetchPermit> permit);

// The two fetch steps (fetch_range.cpp, fetch_block.cpp) and the hand-over they share.
boost::asio::awaitable<void> fetch_range(FetchContext& ctx);
boost::asio::awaitable<void> fetch_block(FetchContext& ctx);
// Cuts `data` into pieces of at most max_read_size, charges and sends each; false to stop.
boost::asio::awaitable<bool> deliver_chunk(UniChunk data, FetchContext& ctx, std::int64_t& next_offset);
// A copy of `error`, every field of either kind; for an error both kept in the object information
// and sent to the reader.
UniError clone_qoz_error(const UniError& error);
// Sends an error chunk; a chunk the channel refuses is dropped.
boost::asio::awaitable<void> send_error_chunk(FetchContext& ctx, UniError error);
// A first window of unknown size whose task ends before it learnt the object: fills the object
// information with `error` and a size of all ones and completes the window with all ones, so that
// no read, window wait or close is left waiting for them. Nothing for a window of known size.
void fail_unlearnt_window(FetchContext& ctx, UniError error);
// The error of a read that waited for an object whose fetch the stream's stop cut short: the
// stream was closed under it (a dropped stream has no reader left).
UniError stopped_before_learnt();
// The object's total size from a ranged answer: only a 206 answer whose Content-Range starts at
// `first_byte` and carries a non-negative total; none otherwise.
std::optional<std::int64_t> content_range_total(const UniGetObjectOutput& answer, std::int64_t first_byte);
// The GET of `range` of what the stream reads: the uploaded part when the stream names one (every
// GET of such a stream goes there), else the object (its version when one is named).
UniFuture<UniGetObjectOutput> get_stream_range(const FetchContext& ctx, std::optional<std::string> if_match,
                                               std::optional<std::string> range);
// The DEBUG line of a GET the stop signal cut short, by the kind of GET the stream sends.
void log_get_aborted(const ObjectInfo& info);
// Whole milliseconds since `start`.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace qoz::nc
