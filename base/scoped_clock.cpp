#include "base/clock.hpp"

namespace qoz::base {

ScopedClock::ScopedClock(Clock& replacement) noexcept
    : previous_(detail::clock_override().exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { detail::clock_override().store(previous_, std::memory_order_release); }

}  // namespace qoz::base
