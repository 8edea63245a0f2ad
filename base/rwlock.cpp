#include "base/rwlock.hpp"

namespace qoz::base {

RwLock::~RwLock() {
  std::lock_guard lock(mutex_);
  abort_all(waiters_);
}

bool RwLock::try_acquire_locked(Kind kind) noexcept {
  if (!waiters_.empty() || writer_) return false;
  if (kind == kWrite) {
    if (readers_ != 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

boost::asio::awaitable<void> RwLock::acquire(Kind kind) {
  {
    std::lock_guard lock(mutex_);
    if (try_acquire_locked(kind)) co_return;
  }
  detail::WaitNode node;
  node.kind = kind;
  co_await detail::wait(*this, node);
}

boost::asio::awaitable<ReadGuard> RwLock::read() {
  co_await acquire(kRead);
  co_return ReadGuard(this, nullptr);
}

boost::asio::awaitable<WriteGuard> RwLock::write() {
  co_await acquire(kWrite);
  co_return WriteGuard(this, nullptr);
}

boost::asio::awaitable<ReadGuard> RwLock::read_owned(std::shared_ptr<RwLock> lock) {
  co_await lock->acquire(kRead);
  RwLock* raw = lock.get();
  co_return ReadGuard(raw, std::move(lock));
}

boost::asio::awaitable<WriteGuard> RwLock::write_owned(std::shared_ptr<RwLock> lock) {
  co_await lock->acquire(kWrite);
  RwLock* raw = lock.get();
  co_return WriteGuard(raw, std::move(lock));
}

std::optional<ReadGuard> RwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (!try_acquire_locked(kRead)) return std::nullopt;
  return ReadGuard(this, nullptr);
}

std::optional<WriteGuard> RwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (!try_acquire_locked(kWrite)) return std::nullopt;
  return WriteGuard(this, nullptr);
}

std::optional<ReadGuard> RwLock::try_read_owned(std::shared_ptr<RwLock> lock) {
  {
    std::lock_guard held(lock->mutex_);
    if (!lock->try_acquire_locked(kRead)) return std::nullopt;
  }
  RwLock* raw = lock.get();
  return ReadGuard(raw, std::move(lock));
}

std::optional<WriteGuard> RwLock::try_write_owned(std::shared_ptr<RwLock> lock) {
  {
    std::lock_guard held(lock->mutex_);
    if (!lock->try_acquire_locked(kWrite)) return std::nullopt;
  }
  RwLock* raw = lock.get();
  return WriteGuard(raw, std::move(lock));
}

std::size_t RwLock::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool RwLock::is_write_locked() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

std::optional<detail::WaitResult> RwLock::admit(detail::WaitNode& node) {
  if (try_acquire_locked(static_cast<Kind>(node.kind))) return detail::WaitResult::granted;
  waiters_.push_back(node);
  return std::nullopt;
}

void RwLock::withdraw(detail::WaitNode& node) noexcept {
  waiters_.remove(node);
  wake_locked();  // a writer leaving the head may unblock the readers behind it
}

void RwLock::revoke(detail::WaitNode& node) noexcept { release_locked(static_cast<Kind>(node.kind)); }

void RwLock::release(Kind kind) noexcept {
  std::lock_guard lock(mutex_);
  release_locked(kind);
}

void RwLock::release_locked(Kind kind) noexcept {
  if (kind == kWrite) {
    writer_ = false;
  } else {
    --readers_;
  }
  wake_locked();
}

void RwLock::wake_locked() noexcept {
  while (detail::WaitNode* next = waiters_.front()) {
    if (writer_) return;
    if (next->kind == kWrite) {
      if (readers_ != 0) return;
      writer_ = true;
      waiters_.pop_front();
      grant(*next, detail::WaitResult::granted);
      return;
    }
    ++readers_;
    waiters_.pop_front();
    grant(*next, detail::WaitResult::granted);
  }
}

}  // namespace qoz::base
