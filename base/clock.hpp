// The clock seam. Every read of a clock and every timer of ours goes through here, so that tests
// can install a virtual clock whose time they advance (timers fire as virtual time passes).
//
// The process has one current clock: the real one, unless a test holds a ScopedClock override
// (see virtual_clock.hpp for the clock tests advance by hand).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace qoz::base {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;
  // Completes once steady_now() >= deadline (or at once if already past). Cancellable through the
  // awaiting coroutine's cancellation slot.
  virtual boost::asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;
};

// The real clock: std::chrono clocks, sleeps on asio steady_timers. clock() returns it unless a
// ScopedClock is held.
Clock& real_clock() noexcept;

// The process's current clock.
Clock& clock() noexcept;

namespace detail {
// The clock that replaces the real one, if any: clock() reads it, only ScopedClock writes it.
std::atomic<Clock*>& clock_override() noexcept;
}  // namespace detail

// Installs `replacement` as the current clock for its lifetime and restores the previous one at
// scope exit. Overrides nest; they are meant for tests, installed before the code under test runs.
// Defined in qoz_base_testing, which only test programs link.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& replacement) noexcept;
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

inline SteadyTime steady_now() { return clock().steady_now(); }
inline SystemTime system_now() { return clock().system_now(); }
// Sleep on the current clock. A cancelled sleep throws boost::system::system_error
// (operation_aborted), which unwinds the sleeping coroutine.
boost::asio::awaitable<void> sleep_until(SteadyTime deadline);
boost::asio::awaitable<void> sleep_for(Duration d);

}  // namespace qoz::base
