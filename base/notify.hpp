// Wakes coroutines waiting for an event.
//
// notify_one wakes the longest waiter, or, if nobody waits, stores one wake-up that the next
// `notified()` consumes at once (several notify_one calls with nobody waiting store just one).
// notify_all wakes every waiter, and also every `notified()` call made before it that has not been
// awaited yet: `notified()` registers when it is called, not when it is awaited, so the usual
// pattern loses no wake-up:
//
//   auto woken = notify.notified();    // register first
//   if (!ready()) co_await std::move(woken);
#pragma once

#include <cstdint>

#include "base/wait_queue.hpp"

namespace qoz::base {

class Notify final : private detail::WaitOwner {
 public:
  Notify() = default;
  // Waiters still queued fail with operation_aborted.
  ~Notify();

  // Completes after the next notification; see above. Cancelling the waiting coroutine removes
  // it; a notify_one that reached it before it resumed passes on to the next waiter.
  boost::asio::awaitable<void> notified();
  void notify_one();
  void notify_all();
  // Test seam: whether a coroutine is suspended waiting now (a `notified()` called but not yet
  // awaited does not count).
  bool has_waiters() const;

 private:
  enum Kind : int { kByAll = 0, kByOne = 1 };
  std::optional<detail::WaitResult> admit(detail::WaitNode& node) override;
  void withdraw(detail::WaitNode& node) noexcept override;
  void revoke(detail::WaitNode& node) noexcept override;
  boost::asio::awaitable<void> wait_since(std::uint64_t generation);
  void notify_one_locked() noexcept;

  std::uint64_t generation_ = 0;  // counts notify_all calls
  bool stored_wakeup_ = false;
  detail::WaitList waiters_;
};

}  // namespace qoz::base
