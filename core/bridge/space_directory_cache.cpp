#include "core/bridge/space_directory_cache.hpp"

#include <algorithm>
#include <limits>

namespace qoz::fs::bridge {

base::Duration SpaceDirectoryCache::backoff() const noexcept {
  return std::clamp<base::Duration>(ttl_, std::chrono::seconds(1), std::chrono::seconds(30));
}

std::pair<SpaceDirectoryCache::State, std::shared_ptr<const SpaceSnapshot>> SpaceDirectoryCache::snapshot() const {
  auto current = snapshot_.load();
  if (!current) return {State::miss, nullptr};
  const bool young = base::steady_now() - current->loaded_at < ttl_;
  return {young ? State::hit : State::stale, std::move(current)};
}

bool SpaceDirectoryCache::try_begin_refresh() {
  const auto now = base::steady_now();
  std::lock_guard lock(gate_mutex_);
  if (refresh_not_before_ && now < *refresh_not_before_) return false;
  bool expected = false;
  return refresh_in_flight_.compare_exchange_strong(expected, true);
}

std::shared_ptr<const SpaceSnapshot> SpaceDirectoryCache::store(std::vector<ListedEntry> entries) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t old = generation_counter_.load();
  std::uint64_t next = 0;
  do {
    next = old == kMax ? kMax : old + 1;
  } while (!generation_counter_.compare_exchange_weak(old, next));
  auto fresh = std::make_shared<const SpaceSnapshot>(SpaceSnapshot{std::move(entries), base::steady_now(), next});
  snapshot_.store(fresh);
  std::lock_guard lock(gate_mutex_);
  refresh_not_before_.reset();
  return fresh;
}

void SpaceDirectoryCache::end_refresh(bool succeeded) {
  const auto now = base::steady_now();
  {
    std::lock_guard lock(gate_mutex_);
    if (succeeded) {
      refresh_not_before_.reset();
    } else {
      refresh_not_before_ = now + backoff();
    }
  }
  refresh_in_flight_.store(false);
}

}  // namespace qoz::fs::bridge
