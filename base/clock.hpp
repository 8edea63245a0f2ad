// The clock seam. Every read of a clock and every timer of ours goes through here, so that tests
// can install a virtual clock whose time they advance (timers fire as virtual time passes).
//
// The process has one current clock: the real one, unless a test holds a ScopedClock override.
#pragma once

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

Clock& clock() noexcept;
inline SteadyTime steady_now() { return clock().steady_now(); }
inline SystemTime system_now() { return clock().system_now(); }
boost::asio::awaitable<void> sleep_until(SteadyTime deadline);
boost::asio::awaitable<void> sleep_for(Duration d);

}  // namespace qoz::base
