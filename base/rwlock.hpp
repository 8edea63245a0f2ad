// An asynchronous reader-writer lock for coroutines. FIFO: waiters are served in arrival order,
// so a queued writer holds back readers that arrive after it (no writer starvation); consecutive
// readers at the head of the queue are admitted together. Guards may be held across awaits and
// moved across threads; a waiter cancelled while queued leaves nothing behind.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/wait_queue.hpp"

namespace qoz::base {

class RwLock;

// Shared or exclusive hold of an RwLock, released when destroyed. The lock must outlive the guard
// unless the guard came from read_owned/write_owned.
template <bool Exclusive>
class RwLockGuard {
 public:
  RwLockGuard() = default;
  RwLockGuard(RwLockGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), keep_alive_(std::move(other.keep_alive_)) {}
  RwLockGuard& operator=(RwLockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
      keep_alive_ = std::move(other.keep_alive_);
    }
    return *this;
  }
  ~RwLockGuard() { unlock(); }

  bool owns_lock() const noexcept { return lock_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }
  void unlock() noexcept;

 private:
  friend class RwLock;
  RwLockGuard(RwLock* lock, std::shared_ptr<RwLock> keep_alive) noexcept
      : lock_(lock), keep_alive_(std::move(keep_alive)) {}

  RwLock* lock_ = nullptr;
  std::shared_ptr<RwLock> keep_alive_;
};

using ReadGuard = RwLockGuard<false>;
using WriteGuard = RwLockGuard<true>;

class RwLock final : private detail::WaitOwner {
 public:
  RwLock() = default;
  // Waiters still queued fail with operation_aborted.
  ~RwLock();

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  // Succeed only when the lock is free for that use and nobody is queued.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // Guards that keep the lock alive.
  static boost::asio::awaitable<ReadGuard> read_owned(std::shared_ptr<RwLock> lock);
  static boost::asio::awaitable<WriteGuard> write_owned(std::shared_ptr<RwLock> lock);
  // try_read/try_write whose guards keep the lock alive.
  static std::optional<ReadGuard> try_read_owned(std::shared_ptr<RwLock> lock);
  static std::optional<WriteGuard> try_write_owned(std::shared_ptr<RwLock> lock);

  // Test seams: the readers holding the lock now, and whether a writer holds it.
  std::size_t readers() const;
  bool is_write_locked() const;

 private:
  template <bool>
  friend class RwLockGuard;
  enum Kind : int { kRead = 0, kWrite = 1 };

  std::optional<detail::WaitResult> admit(detail::WaitNode& node) override;
  void withdraw(detail::WaitNode& node) noexcept override;
  void revoke(detail::WaitNode& node) noexcept override;
  boost::asio::awaitable<void> acquire(Kind kind);
  bool try_acquire_locked(Kind kind) noexcept;
  void release(Kind kind) noexcept;
  void release_locked(Kind kind) noexcept;
  void wake_locked() noexcept;

  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;
};

template <bool Exclusive>
void RwLockGuard<Exclusive>::unlock() noexcept {
  if (RwLock* lock = std::exchange(lock_, nullptr)) {
    lock->release(Exclusive ? RwLock::kWrite : RwLock::kRead);
  }
  keep_alive_.reset();
}

}  // namespace qoz::base
