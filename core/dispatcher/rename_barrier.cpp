#include "core/dispatcher/rename_barrier.hpp"

#include <limits>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "core/dispatcher/delete_checks.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

namespace {

constexpr std::uint32_t kQuietRetries = 12;
constexpr auto kWaitLimit = std::chrono::seconds(10);

bool overlaps(const std::string& a, const std::string& b) { return a.starts_with(b) || b.starts_with(a); }

}  // namespace

boost::asio::awaitable<void> RenameBarrier::wait() {
  auto woken = notify_.notified();  // registered before the flag is read: no lost wake-up
  if (released()) co_return;
  co_await std::move(woken);
}

RenameBarrierHold& RenameBarrierHold::operator=(RenameBarrierHold&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    key_ = std::move(other.key_);
    barrier_ = std::move(other.barrier_);
  }
  return *this;
}

void RenameBarrierHold::release() noexcept {
  auto barrier = std::move(barrier_);
  auto registry = std::move(registry_);
  barrier_.reset();
  registry_.reset();
  if (!barrier) return;
  barrier->released_.store(true);
  barrier->notify_.notify_all();
  if (registry) registry->remove_if_own(key_, barrier);
}

std::expected<RenameBarrierHold, std::shared_ptr<RenameBarrier>> RenameBarrierRegistry::register_barrier(
    const std::string& key) {
  std::lock_guard registration(registration_mutex_);
  std::lock_guard lock(map_mutex_);
  std::vector<std::string> stale;
  for (const auto& [existing, barrier] : barriers_) {
    if (barrier->released()) {
      stale.push_back(existing);
    } else if (overlaps(existing, key)) {
      return std::unexpected(barrier);
    }
  }
  for (const auto& k : stale) barriers_.erase(k);
  auto barrier = std::make_shared<RenameBarrier>();
  barriers_[key] = barrier;
  registered_.fetch_add(1);
  return RenameBarrierHold(shared_from_this(), key, std::move(barrier));
}

std::shared_ptr<RenameBarrier> RenameBarrierRegistry::find(const std::string& key) const {
  if (registered_.load() == 0) return nullptr;
  std::lock_guard lock(map_mutex_);
  for (const auto& [existing, barrier] : barriers_) {
    if (key.starts_with(existing) && !barrier->released()) return barrier;
  }
  return nullptr;
}

std::size_t RenameBarrierRegistry::entries() const {
  std::lock_guard lock(map_mutex_);
  return barriers_.size();
}

void RenameBarrierRegistry::remove_if_own(const std::string& key,
                                          const std::shared_ptr<RenameBarrier>& barrier) noexcept {
  std::lock_guard lock(map_mutex_);
  auto it = barriers_.find(key);
  if (it != barriers_.end() && it->second == barrier) {
    barriers_.erase(it);
    registered_.fetch_sub(1);
  }
}

boost::asio::awaitable<std::expected<GuardedKey, FsError>> path_key_with_parent_guard_retry(
    const FuseDispatcher& d, std::uint64_t dir,
    const std::function<std::expected<std::string, FsError>()>& compute_key) {
  const auto start = base::steady_now();
  std::uint32_t retries = 0;
  for (;;) {
    std::shared_ptr<RenameBarrier> barrier;
    std::string key;
    {
      auto guard = co_await d.locks->acquire_namespace_read(dir);
      auto computed = compute_key();
      if (!computed) co_return std::unexpected(computed.error());
      key = std::move(*computed);
      if (is_hidden_key(d, key)) co_return std::unexpected(FsError::errno_value(err::eacces));
      barrier = d.rename_barriers->find(key);
      if (!barrier) co_return GuardedKey{std::move(key), std::move(guard)};
    }  // the shared lock goes before the wait
    if (retries < std::numeric_limits<std::uint32_t>::max()) ++retries;
    if (retries <= kQuietRetries) {
      QLOG(debug, kDispatcherLog, "path op: barrier active, retrying after wait", base::log::kv("parent", dir),
           base::log::kv("key", key), base::log::kv("retries", retries));
    } else {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(base::steady_now() - start);
      QLOG(warn, kDispatcherLog, "path op: rename barrier wait suspiciously long — barrier may be wedged",
           base::log::kv("parent", dir), base::log::kv("key", key), base::log::kv("retries", retries),
           base::log::kv("elapsed_ms", static_cast<std::uint64_t>(elapsed.count())));
      if (d.stats) d.stats->record("rename_barrier", "path_key_with_parent_guard_retry", "still_waiting");
    }
    (void)co_await base::timeout(barrier->wait(), kWaitLimit);
  }
}

}  // namespace qoz::fs
