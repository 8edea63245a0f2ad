#include "base/semaphore.hpp"

#include <utility>

namespace qoz::base {

std::string_view to_string(SemaphoreError error) noexcept {
  switch (error) {
    case SemaphoreError::closed:
      return "semaphore closed";
    case SemaphoreError::no_permits:
      return "no permits available";
  }
  return "unknown semaphore error";
}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      keep_alive_(std::move(other.keep_alive_)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    count_ = std::exchange(other.count_, 0);
    keep_alive_ = std::move(other.keep_alive_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
  if (Semaphore* semaphore = std::exchange(semaphore_, nullptr)) semaphore->release(count_);
  count_ = 0;
  keep_alive_.reset();
}

void SemaphorePermit::forget() noexcept {
  semaphore_ = nullptr;
  count_ = 0;
  keep_alive_.reset();
}

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}

Semaphore::~Semaphore() {
  std::lock_guard lock(mutex_);
  abort_all(waiters_);
}

boost::asio::awaitable<std::expected<void, SemaphoreError>> Semaphore::take(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(SemaphoreError::closed);
    if (waiters_.empty() && permits_ >= count) {
      permits_ -= count;
      co_return std::expected<void, SemaphoreError>{};
    }
  }
  detail::WaitNode node;
  node.amount = count;
  if (co_await detail::wait(*this, node) == detail::WaitResult::closed) {
    co_return std::unexpected(SemaphoreError::closed);
  }
  co_return std::expected<void, SemaphoreError>{};
}

boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreError>> Semaphore::acquire(
    std::size_t count) {
  auto taken = co_await take(count);
  if (!taken) co_return std::unexpected(taken.error());
  co_return SemaphorePermit(this, count, nullptr);
}

boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreError>> Semaphore::acquire_owned(
    std::shared_ptr<Semaphore> semaphore, std::size_t count) {
  auto taken = co_await semaphore->take(count);
  if (!taken) co_return std::unexpected(taken.error());
  Semaphore* raw = semaphore.get();
  co_return SemaphorePermit(raw, count, std::move(semaphore));
}

std::expected<SemaphorePermit, SemaphoreError> Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(SemaphoreError::closed);
  if (!waiters_.empty() || permits_ < count) return std::unexpected(SemaphoreError::no_permits);
  permits_ -= count;
  return SemaphorePermit(this, count, nullptr);
}

std::expected<SemaphorePermit, SemaphoreError> Semaphore::try_acquire_owned(
    std::shared_ptr<Semaphore> semaphore, std::size_t count) {
  {
    std::lock_guard lock(semaphore->mutex_);
    if (semaphore->closed_) return std::unexpected(SemaphoreError::closed);
    if (!semaphore->waiters_.empty() || semaphore->permits_ < count) {
      return std::unexpected(SemaphoreError::no_permits);
    }
    semaphore->permits_ -= count;
  }
  Semaphore* raw = semaphore.get();
  return SemaphorePermit(raw, count, std::move(semaphore));
}

void Semaphore::add_permits(std::size_t count) { release(count); }

void Semaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  while (detail::WaitNode* node = waiters_.pop_front()) grant(*node, detail::WaitResult::closed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::optional<detail::WaitResult> Semaphore::admit(detail::WaitNode& node) {
  if (closed_) return detail::WaitResult::closed;
  if (waiters_.empty() && permits_ >= node.amount) {
    permits_ -= node.amount;
    return detail::WaitResult::granted;
  }
  waiters_.push_back(node);
  return std::nullopt;
}

void Semaphore::withdraw(detail::WaitNode& node) noexcept {
  waiters_.remove(node);
  wake_locked();  // a large request leaving the head may let smaller ones through
}

void Semaphore::revoke(detail::WaitNode& node) noexcept { release_locked(node.amount); }

void Semaphore::release(std::size_t count) noexcept {
  std::lock_guard lock(mutex_);
  release_locked(count);
}

void Semaphore::release_locked(std::size_t count) noexcept {
  permits_ += count;
  wake_locked();
}

void Semaphore::wake_locked() noexcept {
  while (detail::WaitNode* next = waiters_.front()) {
    if (next->amount > permits_) return;
    permits_ -= next->amount;
    waiters_.pop_front();
    grant(*next, detail::WaitResult::granted);
  }
}

}  // namespace qoz::base
