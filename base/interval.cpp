#include "base/interval.hpp"

namespace qoz::base {
namespace {
// A tick this late or later counts as missed; below it, the timer's own lateness is not a miss.
constexpr Duration kMissTolerance = std::chrono::milliseconds(5);
}  // namespace

Interval::Interval(SteadyTime start, Duration period, MissedTick missed)
    : period_(period > Duration::zero() ? period : kMinimumPeriod), missed_(missed), next_(start) {}

boost::asio::awaitable<SteadyTime> Interval::tick() {
  const SteadyTime scheduled = next_;
  if (steady_now() < scheduled) co_await sleep_until(scheduled);
  const SteadyTime now = steady_now();
  switch (missed_) {
    case MissedTick::burst:
      next_ = scheduled + period_;
      break;
    case MissedTick::delay:
      next_ = (now - scheduled > kMissTolerance ? now : scheduled) + period_;
      break;
    case MissedTick::skip:
      next_ = now - scheduled > kMissTolerance ? scheduled + ((now - scheduled) / period_ + 1) * period_
                                                : scheduled + period_;
      break;
  }
  co_return scheduled;
}

}  // namespace qoz::base
