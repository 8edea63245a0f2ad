#include "base/virtual_clock.hpp"

namespace qoz::base {
namespace {

SteadyTime deadline_of(const detail::WaitNode& node) {
  return SteadyTime(Duration(static_cast<Duration::rep>(node.amount)));
}

}  // namespace

VirtualClock::VirtualClock()
    : VirtualClock(std::chrono::steady_clock::now(), std::chrono::system_clock::now()) {}

VirtualClock::VirtualClock(SteadyTime steady_start, SystemTime system_start)
    : steady_start_(steady_start), system_start_(system_start) {}

VirtualClock::~VirtualClock() {
  std::lock_guard lock(mutex_);
  for (auto& [deadline, node] : sleepers_) abort(*node);
  sleepers_.clear();
}

SteadyTime VirtualClock::steady_now() const {
  return steady_start_ + Duration(elapsed_.load(std::memory_order_acquire));
}

SystemTime VirtualClock::system_now() const {
  return system_start_ +
         std::chrono::duration_cast<SystemTime::duration>(Duration(elapsed_.load(std::memory_order_acquire)));
}

boost::asio::awaitable<void> VirtualClock::sleep_until(SteadyTime deadline) {
  if (deadline <= steady_now()) co_return;
  detail::WaitNode node;
  node.amount = static_cast<std::size_t>(deadline.time_since_epoch().count());
  co_await detail::wait(*this, node);
}

std::optional<detail::WaitResult> VirtualClock::admit(detail::WaitNode& node) {
  const SteadyTime deadline = deadline_of(node);
  if (deadline <= steady_now()) return detail::WaitResult::granted;
  sleepers_.emplace(deadline, &node);
  sleepers_changed_.notify_all();
  return std::nullopt;
}

void VirtualClock::withdraw(detail::WaitNode& node) noexcept {
  auto [first, last] = sleepers_.equal_range(deadline_of(node));
  for (auto it = first; it != last; ++it) {
    if (it->second == &node) {
      sleepers_.erase(it);
      sleepers_changed_.notify_all();
      return;
    }
  }
}

void VirtualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  const SteadyTime target = steady_now() + d;
  while (!sleepers_.empty() && sleepers_.begin()->first <= target) {
    auto it = sleepers_.begin();
    if (it->first > steady_now()) {
      elapsed_.store((it->first - steady_start_).count(), std::memory_order_release);
    }
    detail::WaitNode* node = it->second;
    sleepers_.erase(it);
    grant(*node, detail::WaitResult::granted, false);
    sleepers_changed_.notify_all();
  }
  elapsed_.store((target - steady_start_).count(), std::memory_order_release);
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

bool VirtualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= count; });
}

bool VirtualClock::wait_for_no_sleepers(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, limit, [&] { return sleepers_.empty(); });
}

bool VirtualClock::wait_until(const std::function<bool(std::size_t)>& ready, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, limit, [&] { return ready(sleepers_.size()); });
}

void VirtualClock::wake_watchers() {
  std::lock_guard lock(mutex_);
  sleepers_changed_.notify_all();
}

std::optional<SteadyTime> VirtualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

}  // namespace qoz::base
