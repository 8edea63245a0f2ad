#include "core/dispatcher/dispatcher_locks.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <tbb/concurrent_hash_map.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/race.hpp"
#include "base/task.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/scheduler/watched_result.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

constexpr auto kTick = std::chrono::seconds(30);

template <class T>
using InoMap = tbb::concurrent_hash_map<std::uint64_t, std::shared_ptr<T>>;

template <class T>
std::shared_ptr<T> get_or_create(InoMap<T>& map, std::uint64_t ino) {
  {
    typename InoMap<T>::const_accessor acc;
    if (map.find(acc, ino)) return acc->second;
  }
  typename InoMap<T>::accessor acc;
  if (map.insert(acc, ino)) acc->second = std::make_shared<T>();
  return acc->second;
}

std::uint64_t lock_elapsed_ms(base::SteadyTime start) {
  const auto now = base::steady_now();
  if (now <= start) return 0;
  const auto d = now - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

bool at_least_a_second(base::SteadyTime start) {
  return base::steady_now() - start >= std::chrono::seconds(1);
}

template <class Guard>
boost::asio::awaitable<Guard> watched_wait(std::shared_ptr<DispatcherStats> stats,
                                           std::string_view kind, std::uint64_t ino,
                                           boost::asio::awaitable<Guard> acquisition) {
  const auto start = base::steady_now();
  auto executor = co_await boost::asio::this_coro::executor;
  // The acquisition keeps its place in the lock's queue across ticks: it runs as a task of its
  // own and leaves the guard in the slot; a tick only interrupts the wait for the slot.
  auto slot = std::make_shared<WatchedResult<Guard>>();
  auto handle = base::spawn(executor, fill_watched_result(slot, std::move(acquisition)));
  struct AbortUnlessDone {
    base::JoinHandle<void>& handle;
    bool done = false;
    ~AbortUnlessDone() {
      if (!done) handle.abort();
    }
  } abort_guard{handle};
  // The first tick falls due at once and is silent (less than a second has passed).
  auto next_tick = start + kTick;
  for (;;) {
    if (auto result = slot->take()) {
      abort_guard.done = true;
      if (!*result) {
        throw std::runtime_error(
            fmt::format("lock acquisition ended without the lock: {}", base::to_string(result->error())));
      }
      if (at_least_a_second(start)) {
        QLOG(warn, kDispatcherLog, "fuse dispatcher lock wait completed after slow wait",
             base::log::kv("kind", kind), base::log::kv("ino", ino),
             base::log::kv("elapsed_ms", lock_elapsed_ms(start)));
        if (stats) stats->record("namespace_lock", "wait_completed");
      }
      co_return std::move(**result);
    }
    auto which = co_await base::race(slot->notified(), base::sleep_until(next_tick));
    if (which.index() == 0) continue;
    if (at_least_a_second(start)) {
      QLOG(warn, kDispatcherLog, "fuse dispatcher lock still waiting", base::log::kv("kind", kind),
           base::log::kv("ino", ino), base::log::kv("elapsed_ms", lock_elapsed_ms(start)));
      if (stats) stats->record("namespace_lock", "still_waiting");
    }
    next_tick += kTick;
  }
}

}  // namespace

// --- Create locks ----------------------------------------------------------------------------

struct CreateKeyCompare {
  static std::size_t hash(const std::pair<std::uint64_t, std::string>& key) {
    return std::hash<std::string>()(key.second) ^ (std::hash<std::uint64_t>()(key.first) * 31);
  }
  static bool equal(const std::pair<std::uint64_t, std::string>& a,
                    const std::pair<std::uint64_t, std::string>& b) {
    return a == b;
  }
};

class CreateLockMap {
 public:
  using Map = tbb::concurrent_hash_map<std::pair<std::uint64_t, std::string>,
                                       std::shared_ptr<base::Mutex>, CreateKeyCompare>;
  Map map;
};

CreateLockGuard& CreateLockGuard::operator=(CreateLockGuard&& other) noexcept {
  if (this != &other) {
    release_keyed_permit();
    map_ = std::move(other.map_);
    parent_ = other.parent_;
    name_ = std::move(other.name_);
    hold_ = std::move(other.hold_);
  }
  return *this;
}

void CreateLockGuard::release_keyed_permit() noexcept {
  if (!map_) return;
  hold_.unlock();
  hold_ = base::MutexGuard();  // drops the guard's reference to the lock
  {
    CreateLockMap::Map::accessor acc;
    if (map_->map.find(acc, {parent_, *name_}) && acc->second.use_count() == 1) {
      map_->map.erase(acc);
    }
  }
  map_.reset();
  name_.reset();
}

// --- Maps ------------------------------------------------------------------------------------

struct DispatcherLocks::Maps {
  InoMap<base::Mutex> populate_flights;
  InoMap<base::Mutex> meta_mutexes;
  InoMap<base::RwLock> namespace_locks;
  InoMap<base::Mutex> data_io_locks;
};

DispatcherLocks::DispatcherLocks(std::shared_ptr<InodeTable> table,
                                 std::shared_ptr<DispatcherStats> stats,
                                 std::function<void(std::uint64_t)> purge_extra)
    : table_(std::move(table)),
      stats_(std::move(stats)),
      purge_extra_(std::move(purge_extra)),
      maps_(std::make_unique<Maps>()),
      create_locks_(std::make_shared<CreateLockMap>()) {}

DispatcherLocks::~DispatcherLocks() = default;

std::shared_ptr<base::Mutex> DispatcherLocks::data_io_lock_entry(std::uint64_t ino) {
  return get_or_create(maps_->data_io_locks, ino);
}
std::shared_ptr<base::Mutex> DispatcherLocks::inode_meta_mutex(std::uint64_t ino) {
  return get_or_create(maps_->meta_mutexes, ino);
}
std::shared_ptr<base::Mutex> DispatcherLocks::dir_populate_entry(std::uint64_t ino) {
  return get_or_create(maps_->populate_flights, ino);
}

std::shared_ptr<base::RwLock> DispatcherLocks::namespace_lock_entry(std::uint64_t ino) {
  std::vector<std::uint64_t> forgotten = table_->take_purge_queue();
  table_->drain_pending_evictions(forgotten);
  for (std::uint64_t gone : forgotten) purge_inode_entries(gone);
  return get_or_create(maps_->namespace_locks, ino);
}

void DispatcherLocks::purge_inode_entries(std::uint64_t ino) {
  if (purge_extra_) purge_extra_(ino);
  maps_->populate_flights.erase(ino);
  maps_->meta_mutexes.erase(ino);
  maps_->namespace_locks.erase(ino);
  maps_->data_io_locks.erase(ino);
}

bool DispatcherLocks::has_entries(std::uint64_t ino) const {
  InoMap<base::Mutex>::const_accessor m;
  InoMap<base::RwLock>::const_accessor r;
  return maps_->populate_flights.find(m, ino) || maps_->meta_mutexes.find(m, ino) ||
         maps_->namespace_locks.find(r, ino) || maps_->data_io_locks.find(m, ino);
}

std::size_t DispatcherLocks::create_lock_entries() const { return create_locks_->map.size(); }

// --- Acquisitions ----------------------------------------------------------------------------

boost::asio::awaitable<base::ReadGuard> watched_lock_wait(
    const std::shared_ptr<DispatcherStats>& stats, std::string_view kind, std::uint64_t ino,
    boost::asio::awaitable<base::ReadGuard> acquisition) {
  co_return co_await watched_wait(stats, kind, ino, std::move(acquisition));
}
boost::asio::awaitable<base::WriteGuard> watched_lock_wait(
    const std::shared_ptr<DispatcherStats>& stats, std::string_view kind, std::uint64_t ino,
    boost::asio::awaitable<base::WriteGuard> acquisition) {
  co_return co_await watched_wait(stats, kind, ino, std::move(acquisition));
}
boost::asio::awaitable<base::MutexGuard> watched_lock_wait(
    const std::shared_ptr<DispatcherStats>& stats, std::string_view kind, std::uint64_t ino,
    boost::asio::awaitable<base::MutexGuard> acquisition) {
  co_return co_await watched_wait(stats, kind, ino, std::move(acquisition));
}

namespace {
// An uncontended lock is granted at once; only a contended one goes through the watched wait.
boost::asio::awaitable<base::ReadGuard> shared_hold(const std::shared_ptr<DispatcherStats>& stats,
                                                    std::string_view kind, std::uint64_t ino,
                                                    std::shared_ptr<base::RwLock> lock) {
  if (auto guard = base::RwLock::try_read_owned(lock)) co_return std::move(*guard);
  co_return co_await watched_lock_wait(stats, kind, ino, base::RwLock::read_owned(std::move(lock)));
}
boost::asio::awaitable<base::WriteGuard> exclusive_hold(const std::shared_ptr<DispatcherStats>& stats,
                                                        std::string_view kind, std::uint64_t ino,
                                                        std::shared_ptr<base::RwLock> lock) {
  if (auto guard = base::RwLock::try_write_owned(lock)) co_return std::move(*guard);
  co_return co_await watched_lock_wait(stats, kind, ino, base::RwLock::write_owned(std::move(lock)));
}
boost::asio::awaitable<base::MutexGuard> mutex_hold(const std::shared_ptr<DispatcherStats>& stats,
                                                    std::string_view kind, std::uint64_t ino,
                                                    std::shared_ptr<base::Mutex> lock) {
  if (auto guard = base::Mutex::try_lock_owned(lock)) co_return std::move(*guard);
  co_return co_await watched_lock_wait(stats, kind, ino, base::Mutex::lock_owned(std::move(lock)));
}
}  // namespace

boost::asio::awaitable<NamespaceReadGuard> DispatcherLocks::acquire_namespace_read(std::uint64_t ino) {
  auto lock = namespace_lock_entry(ino);
  InodeRef inode = table_->get_inode(ino);
  auto hold = co_await shared_hold(stats_, "namespace_read", ino, std::move(lock));
  co_return NamespaceReadGuard{std::move(hold), std::move(inode)};
}

boost::asio::awaitable<NamespaceWriteGuard> DispatcherLocks::acquire_namespace_write(std::uint64_t ino) {
  auto lock = namespace_lock_entry(ino);
  InodeRef inode = table_->get_inode(ino);
  auto hold = co_await exclusive_hold(stats_, "namespace_write", ino, std::move(lock));
  co_return NamespaceWriteGuard{std::move(hold), std::move(inode)};
}

boost::asio::awaitable<OrderedWriteGuards> DispatcherLocks::acquire_namespace_write_ordered(
    std::uint64_t first, std::uint64_t second) {
  std::vector<std::uint64_t> order{first, second};
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  OrderedWriteGuards guards;
  for (std::uint64_t ino : order) guards.emplace_back(ino, co_await acquire_namespace_write(ino));
  co_return guards;
}

boost::asio::awaitable<NamespaceReleaseGuard> DispatcherLocks::acquire_namespace_release(
    std::uint64_t ino) {
  NamespaceReadGuard shared = co_await acquire_namespace_read(ino);
  InodeRef inode = table_->get_inode(ino);
  if (!inode || !inode->internal_copy.is_set()) {
    co_return NamespaceReleaseGuard{std::move(shared.hold), std::move(shared.inode)};
  }
  shared.hold.unlock();
  auto lock = namespace_lock_entry(ino);
  auto hold = co_await exclusive_hold(stats_, "namespace_release", ino, std::move(lock));
  co_return NamespaceReleaseGuard{std::move(hold), std::move(inode)};
}

std::optional<NamespaceReleaseGuard> DispatcherLocks::try_namespace_release_shared(std::uint64_t ino) {
  auto lock = namespace_lock_entry(ino);
  InodeRef inode = table_->get_inode(ino);
  if (inode && inode->internal_copy.is_set()) return std::nullopt;
  auto hold = base::RwLock::try_read_owned(std::move(lock));
  if (!hold) return std::nullopt;
  // Checked again under the hold: a copy made meanwhile asks for the exclusive form.
  if (inode && inode->internal_copy.is_set()) return std::nullopt;
  return NamespaceReleaseGuard{std::move(*hold), std::move(inode)};
}

boost::asio::awaitable<DataIoGuard> DispatcherLocks::acquire_data_io(std::string_view kind,
                                                                     std::uint64_t ino,
                                                                     std::shared_ptr<base::Mutex> lock) {
  auto hold = co_await mutex_hold(stats_, kind, ino, std::move(lock));
  co_return DataIoGuard{std::move(hold)};
}

boost::asio::awaitable<CreateLockGuard> DispatcherLocks::acquire_data_io_for_create(
    std::uint64_t parent, std::string_view name) {
  SharedText key_name = make_text(std::string(name));
  std::shared_ptr<base::Mutex> lock;
  {
    CreateLockMap::Map::accessor acc;
    if (create_locks_->map.insert(acc, {parent, *key_name})) {
      acc->second = std::make_shared<base::Mutex>();
    }
    lock = acc->second;
  }
  auto hold = co_await mutex_hold(stats_, "create", parent, std::move(lock));
  co_return CreateLockGuard(create_locks_, parent, std::move(key_name), std::move(hold));
}

boost::asio::awaitable<std::optional<std::pair<std::string, NamespaceReadGuard>>>
DispatcherLocks::read_locked_inode(std::uint64_t ino) {
  NamespaceReadGuard guard = co_await acquire_namespace_read(ino);
  InodeRef inode = table_->find_inode(ino);
  if (!inode) co_return std::nullopt;
  std::string key = *inode->current_key();
  co_return std::make_pair(std::move(key), std::move(guard));
}

}  // namespace qoz::fs
