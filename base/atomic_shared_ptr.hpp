// A shared pointer that threads load and swap at once: the subset of std::atomic<std::shared_ptr<T>>
// we use (load, store, exchange, compare_exchange_strong), with the same meaning.
//
// Why not the standard one: GCC 12's std::atomic<std::shared_ptr> load drops its internal lock
// with a relaxed store, so its read of the stored pointer is not ordered before the next store's
// write of it (a data race the thread sanitizer reports, and on weakly ordered machines a load can
// pair the new pointer with the old control block). Here a small spin lock, taken with acquire and
// dropped with release, is held for a reference-count step or a pointer swap only; a value that
// goes away always dies after the lock is dropped, so no destructor ever runs under it.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace qoz::base {

template <class T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() noexcept = default;
  AtomicSharedPtr(std::shared_ptr<T> value) noexcept : value_(std::move(value)) {}  // NOLINT: like std::atomic
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const noexcept {
    Guard guard(locked_);
    return value_;
  }
  operator std::shared_ptr<T>() const noexcept { return load(); }  // NOLINT: like std::atomic

  void store(std::shared_ptr<T> value) noexcept { (void)exchange(std::move(value)); }

  std::shared_ptr<T> exchange(std::shared_ptr<T> value) noexcept {
    {
      Guard guard(locked_);
      value_.swap(value);
    }
    return value;
  }

  // Stores `desired` if the value is `expected` (the same pointer sharing the same ownership);
  // otherwise loads the value into `expected`.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) noexcept {
    std::shared_ptr<T> dropped;  // dies after the lock
    Guard guard(locked_);
    if (value_ == expected && !value_.owner_before(expected) && !expected.owner_before(value_)) {
      value_.swap(desired);
      dropped = std::move(desired);
      return true;
    }
    dropped = std::exchange(expected, value_);
    return false;
  }

 private:
  class Guard {
   public:
    explicit Guard(std::atomic<bool>& locked) noexcept : locked_(locked) {
      while (locked_.exchange(true, std::memory_order_acquire)) {
        while (locked_.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    ~Guard() { locked_.store(false, std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::atomic<bool>& locked_;
  };

  mutable std::atomic<bool> locked_{false};
  std::shared_ptr<T> value_;
};

}  // namespace qoz::base
