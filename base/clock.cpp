#include "base/clock.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/abandon.hpp"

namespace qoz::base {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!error) co_return;
    // A sleep that lost a race is dropped rather than failed (see abandon.hpp).
    if (error == boost::asio::error::operation_aborted) {
      auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (detail::abandon_requested(cancellation.cancelled())) {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_await detail::abandon();
      }
    }
    throw boost::system::system_error(error);
  }
};

RealClock g_real_clock;
// The current clock; null means the real one.
std::atomic<Clock*> g_current_clock{nullptr};

}  // namespace

namespace detail {
std::atomic<Clock*>& clock_override() noexcept { return g_current_clock; }
}  // namespace detail

Clock& real_clock() noexcept { return g_real_clock; }

Clock& clock() noexcept {
  Clock* current = detail::clock_override().load(std::memory_order_acquire);
  return current != nullptr ? *current : real_clock();
}

boost::asio::awaitable<void> sleep_until(SteadyTime deadline) {
  return clock().sleep_until(deadline);
}

boost::asio::awaitable<void> sleep_for(Duration d) {
  Clock& current = clock();
  return current.sleep_until(current.steady_now() + d);
}

}  // namespace qoz::base
