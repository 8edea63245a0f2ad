// BufferPool: fixed-size part buffers under the memory-buffer quota.
//
// What it owns: up to `max_cached` returned buffers kept for reuse (the registry), all of capacity
// `block_size`, preallocated and zero-filled at construction so that first writes do not allocate.
// Quota rule: a buffer out of the pool holds `block_size` bytes of the limiter; a buffer in the
// registry holds none. Quota is taken before the registry is touched and given back before it is
// touched again, so a task waiting for quota holds no lock.
// Locking: the registry is a slab behind a plain mutex held only for a push or a pop (never across
// a wait), so returns work the same from a task and from a blocking-pool thread.
// Back-pressure: acquire() waits on the limiter (policy Wait) and is cancelled by the caller's
// Cancellation; a cancelled or abandoned acquisition reserves nothing.
// Deadlock guard: a buffer quota smaller than one whole part per concurrent writer lets writers
// each hold part of a part and wait for one another forever; check_buffer_quota() names such
// settings and create() refuses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/services/cancellation.hpp"
#include "nativeclient/services/quota_limiter.hpp"

namespace qoz::nc {

// A byte buffer with a length and a fixed capacity. Move-only; an empty one has capacity 0.
class PoolBuffer {
 public:
  PoolBuffer() = default;
  static PoolBuffer allocate(std::size_t capacity, bool zero_fill = false);

  std::byte* data() noexcept { return data_.get(); }
  const std::byte* data() const noexcept { return data_.get(); }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return length_; }
  std::size_t room() const noexcept { return capacity_ - length_; }
  bool empty() const noexcept { return length_ == 0; }
  // Appends up to room() bytes; answers how many were taken.
  std::size_t append(const std::byte* bytes, std::size_t n) noexcept;
  void set_size(std::size_t length) noexcept { length_ = length < capacity_ ? length : capacity_; }
  void clear() noexcept { length_ = 0; }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
};

struct BufferPoolStats {
  std::size_t cached = 0;     // buffers in the registry
  std::size_t allocated = 0;  // buffers allocated after construction
};

// What the writers of this client may need at once, for the deadlock guard.
struct BufferDemand {
  std::uint64_t part_size = 0;           // bytes of one part a writer fills before it can upload
  std::uint64_t concurrent_writers = 0;  // writers that may fill parts at the same time
};

// A message when `limit` cannot hold one whole part per concurrent writer, nothing otherwise.
// A limit of 0 (unlimited) and a demand without writers pass.
std::optional<std::string> check_buffer_quota(std::uint64_t limit, std::uint64_t block_size,
                                              const BufferDemand& demand);

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static constexpr std::uint64_t kDefaultBlockSize = 4 * 1024 * 1024;
  static constexpr std::uint64_t kDefaultBlockCount = 5;

  // Block size <= 0 becomes 4 MiB; total / block <= 0 becomes 5 buffers. Refuses a demand the
  // limiter cannot hold (see check_buffer_quota).
  static std::expected<std::shared_ptr<BufferPool>, std::string> create(
      std::int64_t block_size, std::int64_t total, std::shared_ptr<QuotaLimiter> limiter,
      BufferDemand demand = {});

  BufferPool(std::uint64_t block_size, std::uint64_t count, std::shared_ptr<QuotaLimiter> limiter);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Reserves block_size on the limiter, then hands out a buffer of length 0. Nothing when the
  // reservation was cancelled.
  boost::asio::awaitable<std::optional<PoolBuffer>> acquire(const Cancellation* cancel = nullptr);
  // Reserves without waiting, under half the limit (memory parts leave the upper half to waiters).
  std::optional<PoolBuffer> try_acquire_half();
  // Takes a buffer without touching the quota (the caller has reserved block_size already).
  PoolBuffer take_block();
  // Gives a buffer back: a buffer of another capacity is freed and returns no quota; otherwise
  // block_size goes back to the limiter and the buffer is kept while the registry has room.
  // Never waits (the registry lock is held only for the insert): usable from a task and from a
  // blocking-pool thread alike.
  void release(PoolBuffer buffer) noexcept;
  // Frees a buffer that was out of the pool, returning its quota but not keeping it.
  void discard(PoolBuffer buffer) noexcept;

  std::uint64_t block_size() const noexcept { return block_size_; }
  std::uint64_t max_cached() const noexcept { return max_cached_; }
  const std::shared_ptr<QuotaLimiter>& limiter() const noexcept { return limiter_; }
  // Test seam: the registry's count and the fresh allocations.
  BufferPoolStats stats() const;

 private:
  const std::uint64_t block_size_;
  const std::uint64_t max_cached_;
  const std::shared_ptr<QuotaLimiter> limiter_;

  struct Registry {
    mutable std::mutex mutex;
    std::vector<PoolBuffer> free;  // LIFO: the most recently returned buffer is reused first
    std::size_t allocated = 0;
  } registry_;
};

}  // namespace qoz::nc
