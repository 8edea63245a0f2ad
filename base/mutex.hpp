// An asynchronous mutex for coroutines: FIFO (the lock is handed to the longest waiter, no
// barging), the guard may be held across awaits and moved across threads, and a waiter cancelled
// while queued leaves the queue as it was.
//
//   auto guard = co_await mutex.lock();
//   ... co_await anything ...
//   // unlocked when `guard` goes out of scope (or guard.unlock())
#pragma once

#include <memory>
#include <optional>

#include "base/wait_queue.hpp"

namespace qoz::base {

class Mutex;

// Holds a Mutex; unlocks it when destroyed. The mutex must outlive the guard unless the guard came
// from lock_owned, which keeps the mutex alive itself.
class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& other) noexcept;
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  ~MutexGuard();

  bool owns_lock() const noexcept { return mutex_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }
  void unlock() noexcept;

 private:
  friend class Mutex;
  MutexGuard(Mutex* mutex, std::shared_ptr<Mutex> keep_alive) noexcept
      : mutex_(mutex), keep_alive_(std::move(keep_alive)) {}

  Mutex* mutex_ = nullptr;
  std::shared_ptr<Mutex> keep_alive_;
};

class Mutex final : private detail::WaitOwner {
 public:
  Mutex() = default;
  // Waiters still queued fail with operation_aborted.
  ~Mutex();

  // Waits for the lock. Cancelling the waiting coroutine removes it from the queue (throws
  // operation_aborted).
  boost::asio::awaitable<MutexGuard> lock();
  // The lock if it is free and nobody is queued for it.
  std::optional<MutexGuard> try_lock();
  // Like lock(), but the guard keeps the mutex alive.
  static boost::asio::awaitable<MutexGuard> lock_owned(std::shared_ptr<Mutex> mutex);
  // try_lock whose guard keeps the mutex alive.
  static std::optional<MutexGuard> try_lock_owned(std::shared_ptr<Mutex> mutex);

  // Test seam: whether the mutex is held now.
  bool is_locked() const;

 private:
  friend class MutexGuard;
  std::optional<detail::WaitResult> admit(detail::WaitNode& node) override;
  void withdraw(detail::WaitNode& node) noexcept override;
  void revoke(detail::WaitNode& node) noexcept override;
  void unlock() noexcept;
  void unlock_locked() noexcept;
  boost::asio::awaitable<void> acquire();

  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace qoz::base
