// The dispatcher's per-inode lock maps and the lock kinds taken through them.
//
// What it owns: four maps keyed by inode number (directory-population flights, metadata mutexes,
// namespace locks, data_io locks) and the create-lock map keyed by (parent, name). Every entry is
// shared by reference count between the map and each holder or waiter; a purged entry lives on
// for those, and a later request for the same number gets a fresh, unlocked entry.
//
// Lock kinds: "namespace_read" (shared namespace lock), "namespace_write" (exclusive),
// "namespace_release" (exclusive only for an inode whose object moved to an internal copy),
// "data_io" (the inode's data mutex), "create" (one name in one directory). All locks are FIFO:
// a queued exclusive request holds back later shared ones. Lock order: namespace before data_io;
// two exclusive namespace locks in ascending inode order (acquire_namespace_write_ordered);
// create after the shared namespace lock.
//
// Watched waits: a contended acquisition is raced against a 30-second ticker. Every tick after at
// least one second logs WARN "fuse dispatcher lock still waiting"; a wait that ends after at least
// one second logs "fuse dispatcher lock wait completed after slow wait". There is no time limit.
// A wait dropped before it completes withdraws its queued request.
//
// Purge: forgotten and evicted inodes are purged lazily, before each namespace lock request
// (namespace_lock_entry), never by a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/mutex.hpp"
#include "base/rwlock.hpp"
#include "core/dispatcher/dispatcher_stats.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

class InodeTable;

struct NamespaceReadGuard {
  base::ReadGuard hold;
  InodeRef inode;  // as found when the wait began; null when the table did not know it
};

struct NamespaceWriteGuard {
  base::WriteGuard hold;
  InodeRef inode;
};

struct NamespaceReleaseGuard {
  std::variant<base::ReadGuard, base::WriteGuard> hold;
  InodeRef inode;
  bool exclusive() const noexcept { return hold.index() == 1; }
};

struct DataIoGuard {
  base::MutexGuard hold;
};

class CreateLockMap;

// The create lock of one name in one directory; dropping it releases the lock and removes the
// map entry when nobody else holds or waits for it.
class CreateLockGuard {
 public:
  CreateLockGuard() = default;
  CreateLockGuard(std::shared_ptr<CreateLockMap> map, std::uint64_t parent, SharedText name,
                  base::MutexGuard hold)
      : map_(std::move(map)), parent_(parent), name_(std::move(name)), hold_(std::move(hold)) {}
  CreateLockGuard(CreateLockGuard&&) noexcept = default;
  CreateLockGuard& operator=(CreateLockGuard&& other) noexcept;
  ~CreateLockGuard() { release_keyed_permit(); }

  std::uint64_t parent() const noexcept { return parent_; }
  const SharedText& name() const noexcept { return name_; }

 private:
  void release_keyed_permit() noexcept;

  std::shared_ptr<CreateLockMap> map_;
  std::uint64_t parent_ = 0;
  SharedText name_;
  base::MutexGuard hold_;
};

using OrderedWriteGuards = std::vector<std::pair<std::uint64_t, NamespaceWriteGuard>>;

class DispatcherLocks {
 public:
  // `purge_extra` runs for every purged inode before its lock entries go (the dispatcher removes
  // its directory-names cache entry there).
  DispatcherLocks(std::shared_ptr<InodeTable> table, std::shared_ptr<DispatcherStats> stats,
                  std::function<void(std::uint64_t)> purge_extra = {});
  ~DispatcherLocks();
  DispatcherLocks(const DispatcherLocks&) = delete;
  DispatcherLocks& operator=(const DispatcherLocks&) = delete;

  // Get-or-create; never fail.
  std::shared_ptr<base::Mutex> data_io_lock_entry(std::uint64_t ino);
  std::shared_ptr<base::Mutex> inode_meta_mutex(std::uint64_t ino);
  std::shared_ptr<base::Mutex> dir_populate_entry(std::uint64_t ino);
  // Purges forgotten and evicted inodes first.
  std::shared_ptr<base::RwLock> namespace_lock_entry(std::uint64_t ino);
  void purge_inode_entries(std::uint64_t ino);
  // Test seam: whether any of the four per-inode maps holds an entry for the number.
  bool has_entries(std::uint64_t ino) const;
  // Test seam: the number of entries of the create-lock map.
  std::size_t create_lock_entries() const;

  boost::asio::awaitable<NamespaceReadGuard> acquire_namespace_read(std::uint64_t ino);
  boost::asio::awaitable<NamespaceWriteGuard> acquire_namespace_write(std::uint64_t ino);
  boost::asio::awaitable<OrderedWriteGuards> acquire_namespace_write_ordered(std::uint64_t first,
                                                                             std::uint64_t second);
  boost::asio::awaitable<NamespaceReleaseGuard> acquire_namespace_release(std::uint64_t ino);
  // The shared form of acquire_namespace_release taken without waiting: nothing when the lock is
  // held exclusively or awaited by a writer, or when the inode's object moved to a hidden copy
  // (whose release takes the lock exclusively).
  std::optional<NamespaceReleaseGuard> try_namespace_release_shared(std::uint64_t ino);
  boost::asio::awaitable<DataIoGuard> acquire_data_io(std::string_view kind, std::uint64_t ino,
                                                      std::shared_ptr<base::Mutex> lock);
  boost::asio::awaitable<CreateLockGuard> acquire_data_io_for_create(std::uint64_t parent,
                                                                     std::string_view name);
  // The inode's current key with a shared namespace hold, or nothing (lock released) when the
  // inode is unknown.
  boost::asio::awaitable<std::optional<std::pair<std::string, NamespaceReadGuard>>>
  read_locked_inode(std::uint64_t ino);

 private:
  struct Maps;

  std::shared_ptr<InodeTable> table_;
  std::shared_ptr<DispatcherStats> stats_;
  std::function<void(std::uint64_t)> purge_extra_;
  std::unique_ptr<Maps> maps_;
  std::shared_ptr<CreateLockMap> create_locks_;
};

// The watched wait behind every acquisition: runs `acquisition` and reports slow waits (see the
// header comment). The guard type must be movable.
boost::asio::awaitable<base::ReadGuard> watched_lock_wait(const std::shared_ptr<DispatcherStats>& stats,
                                                          std::string_view kind, std::uint64_t ino,
                                                          boost::asio::awaitable<base::ReadGuard> acquisition);
boost::asio::awaitable<base::WriteGuard> watched_lock_wait(const std::shared_ptr<DispatcherStats>& stats,
                                                           std::string_view kind, std::uint64_t ino,
                                                           boost::asio::awaitable<base::WriteGuard> acquisition);
boost::asio::awaitable<base::MutexGuard> watched_lock_wait(const std::shared_ptr<DispatcherStats>& stats,
                                                           std::string_view kind, std::uint64_t ino,
                                                           boost::asio::awaitable<base::MutexGuard> acquisition);

}  // namespace qoz::fs
