// An asynchronous counting semaphore for coroutines. Fair: waiters are served strictly in arrival
// order, so a large request at the head holds back smaller ones behind it. Permits are RAII and
// movable; closing wakes every waiter with SemaphoreError::closed. A waiter cancelled while queued
// leaves nothing behind, and a grant that reaches a cancelled waiter is given back.
//
// A PendingAcquire is a waiter whose place is taken on the calling thread, outside any coroutine,
// and awaited later (by a task that starts after the caller returned): a grant that reaches it
// before anyone awaits it is kept in it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "base/wait_queue.hpp"

namespace qoz::base {

enum class SemaphoreError : std::uint8_t {
  closed,      // the semaphore was closed
  no_permits,  // try_acquire_owned: not enough permits free right now (or others queued first)
};

class Semaphore;
namespace detail {
struct SemaphoreTicket;
}

// A number of permits taken from a Semaphore, returned when destroyed. The semaphore must outlive
// the permit unless it came from acquire_owned.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  std::size_t count() const noexcept { return count_; }
  // Returns the permits now.
  void release() noexcept;

 private:
  friend class Semaphore;
  friend class PendingAcquire;
  SemaphorePermit(Semaphore* semaphore, std::size_t count, std::shared_ptr<Semaphore> keep_alive) noexcept
      : semaphore_(semaphore), count_(count), keep_alive_(std::move(keep_alive)) {}

  Semaphore* semaphore_ = nullptr;
  std::size_t count_ = 0;
  std::shared_ptr<Semaphore> keep_alive_;
};

// An acquisition started by Semaphore::start_acquire_owned: a place in the semaphore's queue,
// granted in its turn whether or not anyone awaits it yet. Dropped while queued it leaves the
// queue (waking whoever can now proceed); dropped once granted it gives the permits back.
class PendingAcquire {
 public:
  PendingAcquire() = default;
  PendingAcquire(PendingAcquire&& other) noexcept;
  PendingAcquire& operator=(PendingAcquire&& other) noexcept;
  ~PendingAcquire();

  bool valid() const noexcept { return ticket_ != nullptr; }
  // The permits when the acquisition was granted already; the acquisition is then spent.
  std::optional<SemaphorePermit> try_take();
  // Waits for the grant (or for the close of the semaphore). Cancelling the waiting coroutine
  // drops the acquisition like its destructor does.
  static boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreError>> wait(PendingAcquire acquire);

 private:
  friend class Semaphore;
  struct TicketDelete {
    void operator()(detail::SemaphoreTicket* ticket) const noexcept;
  };
  using Ticket = std::unique_ptr<detail::SemaphoreTicket, TicketDelete>;

  PendingAcquire(std::shared_ptr<Semaphore> semaphore, Ticket ticket) noexcept;
  // With the semaphore's lock held: the outcome once there is one (the permits are then taken).
  std::optional<std::expected<SemaphorePermit, SemaphoreError>> take_locked();
  void reset() noexcept;

  std::shared_ptr<Semaphore> semaphore_;
  Ticket ticket_;
};

class Semaphore final : private detail::WaitOwner {
 public:
  explicit Semaphore(std::size_t permits);
  // Waiters still queued fail with operation_aborted.
  ~Semaphore();

  // Waits for `count` permits (FIFO). Cancelling the waiting coroutine removes the request.
  boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreError>> acquire(std::size_t count = 1);
  static boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreError>> acquire_owned(
      std::shared_ptr<Semaphore> semaphore, std::size_t count = 1);
  // Takes `count` permits now if they are free and nobody is queued before them (no_permits
  // otherwise); the permit keeps the semaphore alive.
  static std::expected<SemaphorePermit, SemaphoreError> try_acquire_owned(
      std::shared_ptr<Semaphore> semaphore, std::size_t count = 1);
  // Takes a place in the queue for `count` permits now, on the calling thread (granted at once
  // when try_acquire_owned would be); the acquisition keeps the semaphore alive. Fails only when closed.
  static std::expected<PendingAcquire, SemaphoreError> start_acquire_owned(std::shared_ptr<Semaphore> semaphore,
                                                                           std::size_t count = 1);

  // Refuses every later acquire and wakes all waiters with `closed`. Held permits stay valid.
  void close();

 private:
  friend class SemaphorePermit;
  friend class PendingAcquire;
  std::optional<detail::WaitResult> admit(detail::WaitNode& node) override;
  void withdraw(detail::WaitNode& node) noexcept override;
  void revoke(detail::WaitNode& node) noexcept override;
  boost::asio::awaitable<std::expected<void, SemaphoreError>> take(std::size_t count);
  void release(std::size_t count) noexcept;
  void release_locked(std::size_t count) noexcept;
  void wake_locked() noexcept;
  // Hands `result` to the pending acquisition whose place `node` is (and to whoever awaits it).
  static void settle_locked(detail::WaitNode& node, detail::WaitResult result) noexcept;

  std::size_t permits_;
  bool closed_ = false;
  detail::WaitList waiters_;
};

}  // namespace qoz::base
