#include "nativeclient/read/chunk.hpp"

#include <vector>

#include "base/race.hpp"

namespace qoz::nc {
namespace {

// Clones for the history may use only the lower half of the buffer quota.
const QuotaModeFlag& half_limit_mode() {
  static const QuotaModeFlag flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

}  // namespace

ChunkQueue new_chunk_queue() { return ChunkQueue{}; }

ChunkQueue new_chunk_queue(PrefetchChunk chunk, std::uint64_t len) {
  ChunkQueue queue;
  queue.chunks.push_back(std::move(chunk));
  queue.queued_bytes = len;
  return queue;
}

bool push_chunk(ChunkQueue& queue, PrefetchChunk chunk, std::uint64_t len) {
  if (!chunk.data()) return false;  // dropped here, its charge given back
  queue.chunks.push_back(std::move(chunk));
  queue.queued_bytes += len;
  return true;
}

std::optional<UniChunk> take_queued_bytes(ChunkQueue& queue) {
  if (queue.chunks.empty()) return std::nullopt;
  if (queue.chunks.size() == 1) {
    PrefetchChunk only = std::move(queue.chunks.front());
    queue.chunks.pop_front();
    queue.queued_bytes = 0;
    return only.take_data();
  }
  std::vector<std::byte> joined;
  joined.reserve(static_cast<std::size_t>(queue.queued_bytes));
  for (const auto& c : queue.chunks) {
    if (c.data()) joined.insert(joined.end(), c.data()->bytes.begin(), c.data()->bytes.end());
  }
  return UniChunk::from_vector(std::move(joined));
}

std::optional<UniChunk> join_chunks(ChunkQueue& queue) { return take_queued_bytes(queue); }

void set_pending_chunk(std::optional<PrefetchChunk>& slot, PrefetchChunk chunk) {
  slot.reset();
  slot.emplace(std::move(chunk));
}

PrefetchChunk PrefetchChunk::error_chunk(UniError error) {
  PrefetchChunk c;
  c.error_ = std::move(error);
  c.offset_ = -1;
  return c;
}

PrefetchChunk::PrefetchChunk(PrefetchChunk&& other) noexcept
    : key_(std::move(other.key_)),
      error_(std::move(other.error_)),
      offset_(other.offset_),
      data_(std::move(other.data_)),
      reservation_(std::move(other.reservation_)),
      released_(other.released_) {
  other.data_.reset();
  other.reservation_.reset();
  other.released_ = true;
}

PrefetchChunk& PrefetchChunk::operator=(PrefetchChunk&& other) noexcept {
  if (this != &other) {
    release_quota();
    key_ = std::move(other.key_);
    error_ = std::move(other.error_);
    offset_ = other.offset_;
    data_ = std::move(other.data_);
    reservation_ = std::move(other.reservation_);
    released_ = other.released_;
    other.data_.reset();
    other.reservation_.reset();
    other.released_ = true;
  }
  return *this;
}

std::int64_t PrefetchChunk::ready_len() const noexcept {
  if (error_ || !data_ || released_) return 0;
  return static_cast<std::int64_t>(data_->bytes.size());
}

void PrefetchChunk::release_quota() noexcept {
  if (released_) return;
  released_ = true;
  if (!data_ || !reservation_) return;
  if (reservation_->limit() != 0) reservation_->release(data_->bytes.size());
  reservation_.reset();
}

std::optional<UniChunk> PrefetchChunk::take_data() noexcept {
  if (error_ || !data_ || released_) return std::nullopt;
  release_quota();
  auto out = std::move(data_);
  data_.reset();
  return out;
}

std::optional<PrefetchChunk> PrefetchChunk::split_front(std::int64_t n) {
  const std::int64_t len = ready_len();
  if (n <= 0 || len == 0) return std::nullopt;
  if (n >= len) {
    PrefetchChunk front(key_, offset_, std::move(*data_), std::move(reservation_));
    data_.reset();
    reservation_.reset();
    released_ = true;
    return front;
  }
  const auto count = static_cast<std::size_t>(n);
  UniChunk head{data_->owner, data_->bytes.first(count)};
  PrefetchChunk front(key_, offset_, std::move(head), reservation_);
  data_->bytes = data_->bytes.subspan(count);
  offset_ += n;
  return front;
}

std::optional<PrefetchChunk> PrefetchChunk::try_clone_chunk() const {
  if (released_ || !data_ || error_) return std::nullopt;
  if (reservation_ && reservation_->limit() != 0 &&
      !reservation_->try_acquire(data_->bytes.size(), half_limit_mode())) {
    return std::nullopt;
  }
  return PrefetchChunk(key_, offset_, *data_, reservation_);
}

std::shared_ptr<ChunkChannel> ChunkChannel::with_budget(std::int64_t budget) {
  return std::make_shared<ChunkChannel>(budget, base::Channel<PrefetchChunk>::kUnbounded);
}

std::shared_ptr<ChunkChannel> ChunkChannel::new_chunk_channel(std::size_t capacity) {
  return std::make_shared<ChunkChannel>(std::nullopt, capacity == 0 ? 1 : capacity);
}

void ChunkChannel::give_back(std::int64_t n) {
  if (!budget_ || n == 0) return;
  {
    std::lock_guard lock(budget_mutex_);
    budget_used_ = std::max<std::int64_t>(0, budget_used_ - n);
  }
  budget_notify_.notify_all();
}

boost::asio::awaitable<std::optional<PrefetchChunk>> ChunkChannel::send(PrefetchChunk chunk,
                                                                        const std::atomic<bool>& stopping,
                                                                        base::Notify& stop) {
  if (!budget_) {
    auto sent = co_await channel_.send(std::move(chunk));
    if (!sent) co_return std::move(sent.error().item);
    co_return std::nullopt;
  }
  const std::int64_t r = chunk.ready_len();
  for (;;) {
    // Register before looking, so a wake-up between the look and the wait is not lost.
    auto room = budget_notify_.notified();
    auto stopped = stop.notified();
    if (stopping.load(std::memory_order_acquire) || channel_.is_closed()) co_return std::move(chunk);
    bool admitted = false;
    {
      std::lock_guard lock(budget_mutex_);
      if (budget_used_ == 0 || budget_used_ + r <= *budget_) {
        budget_used_ += r;
        admitted = true;
      }
    }
    if (admitted) {
      auto sent = channel_.try_send(std::move(chunk));
      if (sent) co_return std::nullopt;
      give_back(r);
      co_return std::move(sent.error().item);
    }
    auto which = co_await base::race(std::move(room), std::move(stopped));
    if (which.index() == 1) co_return std::move(chunk);
  }
}

boost::asio::awaitable<std::optional<PrefetchChunk>> ChunkChannel::recv() {
  auto item = co_await channel_.recv();
  if (!item) co_return std::nullopt;
  give_back(item->ready_len());
  co_return std::move(*item);
}

std::optional<PrefetchChunk> ChunkChannel::try_recv() {
  auto item = channel_.try_recv();
  if (!item) return std::nullopt;
  give_back(item->ready_len());
  return std::move(*item);
}

bool ChunkChannel::try_send_error(UniError error) {
  return channel_.try_send(PrefetchChunk::error_chunk(std::move(error))).has_value();
}

void ChunkChannel::close() {
  channel_.close();
  // A sender waiting for budget room must see the close.
  budget_notify_.notify_all();
}

void ChunkHistory::push_history(PrefetchChunk chunk) {
  const std::int64_t n = chunk.ready_len();
  if (n == 0) return;  // dropped: gives its charge back
  if (n > kLimit) {
    clear_history();
    return;
  }
  while (!chunks_.empty() && kLimit - queued_bytes_ < n) {
    queued_bytes_ -= chunks_.front().ready_len();
    chunks_.pop_front();
  }
  queued_bytes_ += n;
  chunks_.push_back(std::move(chunk));
}

void ChunkHistory::push_history_back(PrefetchChunk chunk) {
  queued_bytes_ += chunk.ready_len();
  chunks_.push_back(std::move(chunk));
}

std::optional<PrefetchChunk> ChunkHistory::pop_history_back() {
  if (chunks_.empty()) return std::nullopt;
  PrefetchChunk c = std::move(chunks_.back());
  chunks_.pop_back();
  queued_bytes_ -= c.ready_len();
  return c;
}

void ChunkHistory::clear_history() {
  chunks_.clear();
  queued_bytes_ = 0;
}

}  // namespace qoz::nc
