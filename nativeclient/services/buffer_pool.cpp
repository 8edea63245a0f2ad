#include "nativeclient/services/buffer_pool.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace qoz::nc {

PoolBuffer PoolBuffer::allocate(std::size_t capacity, bool zero_fill) {
  PoolBuffer buffer;
  buffer.data_ = zero_fill ? std::make_unique<std::byte[]>(capacity) : std::make_unique_for_overwrite<std::byte[]>(capacity);
  buffer.capacity_ = capacity;
  return buffer;
}

std::size_t PoolBuffer::append(const std::byte* bytes, std::size_t n) noexcept {
  const std::size_t k = n < room() ? n : room();
  if (k != 0) std::memcpy(data_.get() + length_, bytes, k);
  length_ += k;
  return k;
}

std::optional<std::string> check_buffer_quota(std::uint64_t limit, std::uint64_t block_size,
                                              const BufferDemand& demand) {
  if (limit == 0 || demand.concurrent_writers == 0 || demand.part_size == 0) return std::nullopt;
  if (block_size == 0) block_size = BufferPool::kDefaultBlockSize;
  const std::uint64_t blocks = demand.part_size / block_size + (demand.part_size % block_size != 0 ? 1 : 0);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (blocks > max / block_size || blocks * block_size > max / demand.concurrent_writers ||
      limit < blocks * block_size * demand.concurrent_writers) {
    return fmt::format(
        "buffer quota {} cannot hold one part of {} bytes ({} buffers of {} bytes) for each of {} "
        "concurrent writers; writers would wait for each other forever",
        limit, demand.part_size, blocks, block_size, demand.concurrent_writers);
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<BufferPool>, std::string> BufferPool::create(std::int64_t block_size,
                                                                           std::int64_t total,
                                                                           std::shared_ptr<QuotaLimiter> limiter,
                                                                           BufferDemand demand) {
  const std::uint64_t block = block_size <= 0 ? kDefaultBlockSize : static_cast<std::uint64_t>(block_size);
  const std::int64_t quotient = total / static_cast<std::int64_t>(block);
  const std::uint64_t count = quotient <= 0 ? kDefaultBlockCount : static_cast<std::uint64_t>(quotient);
  if (auto refused = check_buffer_quota(limiter ? limiter->limit() : 0, block, demand)) {
    return std::unexpected(std::move(*refused));
  }
  return std::make_shared<BufferPool>(block, count, std::move(limiter));
}

BufferPool::BufferPool(std::uint64_t block_size, std::uint64_t count, std::shared_ptr<QuotaLimiter> limiter)
    : block_size_(block_size), max_cached_(count),
      limiter_(limiter ? std::move(limiter) : QuotaLimiter::create(0)) {
  registry_.free.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) registry_.free.push_back(PoolBuffer::allocate(block_size_, true));
}

PoolBuffer BufferPool::take_block() {
  {
    std::lock_guard lock(registry_.mutex);
    if (!registry_.free.empty()) {
      PoolBuffer buffer = std::move(registry_.free.back());
      registry_.free.pop_back();
      buffer.clear();
      return buffer;
    }
    ++registry_.allocated;
  }
  return PoolBuffer::allocate(block_size_);
}

boost::asio::awaitable<std::optional<PoolBuffer>> BufferPool::acquire(const Cancellation* cancel) {
  QuotaWaitPolicy policy = QuotaWaitPolicy::wait();
  const auto outcome = co_await limiter_->acquire(block_size_, std::move(policy), {}, cancel);
  if (outcome != QuotaAcquireOutcome::acquired) co_return std::nullopt;
  co_return take_block();
}

std::optional<PoolBuffer> BufferPool::try_acquire_half() {
  auto half = std::make_shared<std::atomic<bool>>(false);
  if (!limiter_->try_acquire(block_size_, half)) return std::nullopt;
  return take_block();
}

void BufferPool::release(PoolBuffer buffer) noexcept {
  if (buffer.capacity() != block_size_) return;  // not ours: freed, no quota
  limiter_->release(block_size_);
  buffer.clear();
  std::lock_guard lock(registry_.mutex);
  if (registry_.free.size() < max_cached_) registry_.free.push_back(std::move(buffer));
}

void BufferPool::discard(PoolBuffer buffer) noexcept {
  if (buffer.capacity() == block_size_) limiter_->release(block_size_);
}

BufferPoolStats BufferPool::stats() const {
  std::lock_guard lock(registry_.mutex);
  return {registry_.free.size(), registry_.allocated};
}

}  // namespace qoz::nc
