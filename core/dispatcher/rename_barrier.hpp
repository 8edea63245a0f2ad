// Rename barriers: while a directory is being moved on the service (object by object) and re-keyed
// in the inode table, no other operation may resolve, create, list or delete a path inside it.
//
// What it owns: the registry of active barriers, keyed by the moving directory's old key (ending
// in "/"), and a count of registrations that lets a lookup skip the map when nothing is
// registered. A barrier covers every key that begins with its key, byte-wise (so "a/b/" covers
// "a/b/x" but neither "a/b" nor "a/bc").
//
// Lifecycle: a rename registers its barrier (refused when it overlaps an active one) and holds a
// RenameBarrierHold; dropping the hold releases the barrier once: the flag is set, every waiter is
// woken and the entry leaves the map when it is still its own. Released entries left behind are
// purged by the next registration.
//
// Locks: registration runs under the registration mutex (scan, purge, insert), so two overlapping
// registrations never both succeed. Lookups and releases take only the map mutex, briefly, and
// never across an await.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"
#include "core/dispatcher/dispatcher_locks.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

class RenameBarrier {
 public:
  bool released() const noexcept { return released_.load(); }
  // Completes once the barrier has been released (at once when it already is).
  boost::asio::awaitable<void> wait();

 private:
  friend class RenameBarrierHold;
  base::Notify notify_;
  std::atomic<bool> released_{false};
};

class RenameBarrierRegistry;

// The registering rename's hold on its barrier; dropping it releases the barrier.
class RenameBarrierHold {
 public:
  RenameBarrierHold() = default;
  RenameBarrierHold(std::shared_ptr<RenameBarrierRegistry> registry, std::string key,
                    std::shared_ptr<RenameBarrier> barrier)
      : registry_(std::move(registry)), key_(std::move(key)), barrier_(std::move(barrier)) {}
  RenameBarrierHold(RenameBarrierHold&&) noexcept = default;
  RenameBarrierHold& operator=(RenameBarrierHold&& other) noexcept;
  ~RenameBarrierHold() { release(); }

  const std::shared_ptr<RenameBarrier>& barrier() const noexcept { return barrier_; }
  void release() noexcept;

 private:
  std::shared_ptr<RenameBarrierRegistry> registry_;
  std::string key_;
  std::shared_ptr<RenameBarrier> barrier_;
};

class RenameBarrierRegistry : public std::enable_shared_from_this<RenameBarrierRegistry> {
 public:
  // The new barrier's hold, or the active barrier that overlaps `key` (one is a prefix of the
  // other).
  std::expected<RenameBarrierHold, std::shared_ptr<RenameBarrier>> register_barrier(const std::string& key);
  // An active barrier whose key is a byte prefix of `key` (or equal to it).
  std::shared_ptr<RenameBarrier> find(const std::string& key) const;
  // Test seam: the number of registered barriers.
  std::size_t entries() const;

 private:
  friend class RenameBarrierHold;
  void remove_if_own(const std::string& key, const std::shared_ptr<RenameBarrier>& barrier) noexcept;

  std::mutex registration_mutex_;
  mutable std::mutex map_mutex_;
  std::unordered_map<std::string, std::shared_ptr<RenameBarrier>> barriers_;
  std::atomic<std::uint64_t> registered_{0};
};

struct FuseDispatcher;

// The guard protocol every path operation runs before acting on a key: take the shared namespace
// lock of `dir`, compute the key (`compute_key`; its error ends the protocol), refuse a key under
// the hidden-object prefix (EACCES), and when a rename barrier covers the key release the lock,
// wait for the barrier (at most 10 seconds per pass, then look again) and start over. Returns the
// key with the shared lock still held.
struct GuardedKey {
  std::string key;
  NamespaceReadGuard guard;
};
boost::asio::awaitable<std::expected<GuardedKey, FsError>> path_key_with_parent_guard_retry(
    const FuseDispatcher& d, std::uint64_t dir,
    const std::function<std::expected<std::string, FsError>()>& compute_key);

}  // namespace qoz::fs
