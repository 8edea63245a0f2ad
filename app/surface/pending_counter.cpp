#include "app/surface/pending_counter.hpp"

#include <limits>
#include <optional>

namespace qoz::app::surface {

PendingCount& PendingCount::operator=(PendingCount&& other) noexcept {
  if (this != &other) {
    release();
    counter_ = std::move(other.counter_);
  }
  return *this;
}

void PendingCount::release() noexcept {
  if (!counter_) return;
  auto counter = std::move(counter_);
  counter_.reset();
  counter->release_one();
}

std::optional<PendingCount> PendingCounter::try_add() {
  {
    std::lock_guard lock(mutex_);
    if (count_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    ++count_;
  }
  return PendingCount(shared_from_this());
}

void PendingCounter::release_one() noexcept {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return;  // unreachable: every release matches one add
  if (--count_ == 0) idle_.notify_all();
}

void PendingCounter::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return count_ == 0; });
}

std::uint64_t PendingCounter::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace qoz::app::surface
