// Ticks at a fixed period on the current clock (virtual in tests). The first tick completes at
// the given start. When ticks were missed because the ticker was busy:
//  - burst: the missed ticks complete back to back until the schedule is caught up;
//  - delay: the next tick comes one period after the late one was taken (the schedule shifts);
//  - skip:  missed ticks are dropped; the next tick is the next one on the original schedule.
// A tick less than 5 ms late is not a missed one. A cancelled tick() leaves the schedule as it was.
#pragma once

#include "base/clock.hpp"

namespace qoz::base {

enum class MissedTick : std::uint8_t { burst, delay, skip };

class Interval {
 public:
  // A period that is not positive is raised to this.
  static constexpr Duration kMinimumPeriod = std::chrono::milliseconds(1);

  Interval(SteadyTime start, Duration period, MissedTick missed = MissedTick::burst);

  // Waits for the next tick and returns its scheduled time.
  boost::asio::awaitable<SteadyTime> tick();

  Duration period() const noexcept { return period_; }
  SteadyTime next_tick() const noexcept { return next_; }

 private:
  Duration period_;
  MissedTick missed_;
  SteadyTime next_;
};

}  // namespace qoz::base
