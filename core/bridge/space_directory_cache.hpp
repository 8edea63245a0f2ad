// The last complete list of an instance's spaces, kept by the bridge of an instance mount so that
// listing the mount's root does not ask the service every time.
//
// What it owns: the current snapshot (entries, load instant, generation), swapped whole through an
// atomic shared pointer, so readers never wait and always see one snapshot entire; the load lock
// (an asynchronous mutex) that serialises every complete load; the refresh gate (the in-flight
// flag and the retry deadline, both under one small mutex never held across a wait); the
// generation counter (raised per stored snapshot, saturating at u64::MAX).
//
// States seen by a reader: miss (no snapshot yet), hit (younger than the lifetime) or stale. A
// stale snapshot is still served while one background refresh loads a new one; a failed refresh
// keeps the old snapshot and closes the gate for the lifetime clamped to 1..30 seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/atomic_shared_ptr.hpp"
#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "core/bridge/nc_bridge.hpp"

namespace qoz::fs::bridge {

struct SpaceSnapshot {
  std::vector<ListedEntry> entries;  // one per space, ascending key order
  base::SteadyTime loaded_at{};
  std::uint64_t generation = 0;
};

class SpaceDirectoryCache {
 public:
  enum class State : std::uint8_t { miss = 0, hit = 1, stale = 2 };

  explicit SpaceDirectoryCache(base::Duration ttl) : ttl_(ttl) {}

  base::Duration ttl() const noexcept { return ttl_; }
  // The lifetime clamped to 1..30 seconds.
  base::Duration backoff() const noexcept;

  std::pair<State, std::shared_ptr<const SpaceSnapshot>> snapshot() const;
  // True for the one caller that wins the right to start a background refresh: none while a
  // refresh runs or before the retry deadline.
  bool try_begin_refresh();
  // Stores a new snapshot (the next generation, loaded now) and clears the retry deadline.
  std::shared_ptr<const SpaceSnapshot> store(std::vector<ListedEntry> entries);
  // Ends a background refresh: a failure sets the retry deadline to now + backoff.
  void end_refresh(bool succeeded);
  base::Mutex& load_lock() noexcept { return load_lock_; }
  bool refresh_in_flight() const noexcept { return refresh_in_flight_.load(); }

 private:
  const base::Duration ttl_;
  base::AtomicSharedPtr<const SpaceSnapshot> snapshot_;
  base::Mutex load_lock_;
  mutable std::mutex gate_mutex_;
  std::optional<base::SteadyTime> refresh_not_before_;  // guarded by gate_mutex_
  std::atomic<bool> refresh_in_flight_{false};
  std::atomic<std::uint64_t> generation_counter_{0};
};

// Ends a background refresh as failed unless it was finished (a refresh dropped at shutdown).
class SpaceRefreshGuard {
 public:
  explicit SpaceRefreshGuard(std::shared_ptr<SpaceDirectoryCache> cache) : cache_(std::move(cache)) {}
  SpaceRefreshGuard(SpaceRefreshGuard&& other) noexcept
      : cache_(std::move(other.cache_)), finished_(std::exchange(other.finished_, true)) {}
  SpaceRefreshGuard& operator=(SpaceRefreshGuard&&) = delete;
  ~SpaceRefreshGuard() {
    if (cache_ && !finished_) cache_->end_refresh(false);
  }
  void finish(bool succeeded) {
    if (finished_) return;
    finished_ = true;
    cache_->end_refresh(succeeded);
  }

 private:
  std::shared_ptr<SpaceDirectoryCache> cache_;
  bool finished_ = false;
};

}  // namespace qoz::fs::bridge
