#include "nativeclient/read/chunk.hpp"

#include "base/race.hpp"

namespace qoz::nc {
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

std::shared_ptr<ChunkChannel> ChunkChannel::with_budget(std::int64_t budget) {
  return std::make_shared<ChunkChannel>(budget);
}

void ChunkChannel::give_back(std::int64_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(budget_mutex_);
    budget_used_ = std::max<std::int64_t>(0, budget_used_ - n);
  }
  budget_notify_.notify_all();
}

boost::asio::awaitable<std::optional<PrefetchChunk>> ChunkChannel::send(PrefetchChunk chunk,
                                                                        const std::atomic<bool>& stopping,
                                                                        base::Notify& stop) {
  const std::int64_t r = chunk.ready_len();
  for (;;) {
    // Register before looking, so a wake-up between the look and the wait is not lost.
    auto room = budget_notify_.notified();
    auto stopped = stop.notified();
    if (stopping.load(std::memory_order_acquire) || channel_.is_closed()) co_return std::move(chunk);
    bool admitted = false;
    {
      std::lock_guard lock(budget_mutex_);
      if (budget_used_ == 0 || budget_used_ + r <= budget_) {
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

}  // namespace qoz::nc
