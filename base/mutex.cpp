#include "base/mutex.hpp"

#include <utility>

namespace qoz::base {

MutexGuard::MutexGuard(MutexGuard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), keep_alive_(std::move(other.keep_alive_)) {}

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
    keep_alive_ = std::move(other.keep_alive_);
  }
  return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() noexcept {
  if (Mutex* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
  keep_alive_.reset();
}

Mutex::~Mutex() {
  std::lock_guard lock(mutex_);
  abort_all(waiters_);
}

boost::asio::awaitable<void> Mutex::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
  }
  detail::WaitNode node;
  co_await detail::wait(*this, node);
}

boost::asio::awaitable<MutexGuard> Mutex::lock() {
  co_await acquire();
  co_return MutexGuard(this, nullptr);
}

boost::asio::awaitable<MutexGuard> Mutex::lock_owned(std::shared_ptr<Mutex> mutex) {
  co_await mutex->acquire();
  Mutex* raw = mutex.get();
  co_return MutexGuard(raw, std::move(mutex));
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return MutexGuard(this, nullptr);
}

std::optional<MutexGuard> Mutex::try_lock_owned(std::shared_ptr<Mutex> mutex) {
  {
    std::lock_guard held(mutex->mutex_);
    if (mutex->locked_) return std::nullopt;
    mutex->locked_ = true;
  }
  Mutex* raw = mutex.get();
  return MutexGuard(raw, std::move(mutex));
}

bool Mutex::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::optional<detail::WaitResult> Mutex::admit(detail::WaitNode& node) {
  if (!locked_) {
    locked_ = true;
    return detail::WaitResult::granted;
  }
  waiters_.push_back(node);
  return std::nullopt;
}

void Mutex::withdraw(detail::WaitNode& node) noexcept { waiters_.remove(node); }

void Mutex::revoke(detail::WaitNode&) noexcept { unlock_locked(); }

void Mutex::unlock() noexcept {
  std::lock_guard lock(mutex_);
  unlock_locked();
}

void Mutex::unlock_locked() noexcept {
  if (detail::WaitNode* next = waiters_.pop_front()) {
    grant(*next, detail::WaitResult::granted);  // ownership passes straight to the next waiter
  } else {
    locked_ = false;
  }
}

}  // namespace qoz::base
