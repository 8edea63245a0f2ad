// The inode table: the core's memory of the namespace.
//
// What it owns: the inode map (number -> Inode), the directory records (number -> DirRecord), the
// key index (backend key -> number), the next inode number (from 2, never reused; 1 is the root,
// created with the table), the eviction candidates, the purge queue (numbers removed by pressure
// eviction whose dispatcher entries are still to be purged), the pending evictions and the
// materialisation mutex.
//
// Locks, outermost first: the materialisation mutex (materialize.hpp only); a directory record's
// cell lock; the inode map's element locks (held only for one step, never while evicting); an
// inode's write_mutex; its state lock. The three small mutexes (candidates, purge queue, pending
// evictions) are taken briefly and never while a state lock is held.
//
// Counts against removal: every removal tests the inode's counters under its map element's write
// lock, and every change of a kernel count or a successor link is made under that element's read
// lock (the candidates' mutex is the only lock taken inside it). So a reference granted, or a
// successor linked, is either seen by the removal and keeps the inode, or is refused because the
// inode already left the map; the caller never answers a number the table no longer knows.
//
// Memory bound: at most max_inode_num inodes live in the map. Creators evict idle inodes from the
// least recently touched end of the candidates first (find_child_or_evict) and fail with NoSpace
// when none can go. An inode leaves the map only by eviction; holders of a reference keep the
// object alive after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct InodeTableOptions {
  std::string config_text;   // kept for the owner, not interpreted
  std::string mount_prefix;  // empty or ending in "/"; the root's key
  std::uint64_t max_inode_num = 10000000;
};

// A directory record held for writing. Empty when there was no record (and none was created).
// The lock is always released before the cell reference goes, which may be the cell's last.
struct DirRecordWriteLock {
  std::shared_ptr<DirRecordCell> cell;
  std::unique_lock<std::shared_mutex> lock;  // declared after `cell`: destroyed first

  DirRecordWriteLock() = default;
  DirRecordWriteLock(std::shared_ptr<DirRecordCell> c, std::unique_lock<std::shared_mutex> l)
      : cell(std::move(c)), lock(std::move(l)) {}
  DirRecordWriteLock(DirRecordWriteLock&&) noexcept = default;
  DirRecordWriteLock& operator=(DirRecordWriteLock&& other) noexcept {
    if (this != &other) {
      reset();
      cell = std::move(other.cell);
      lock = std::move(other.lock);
    }
    return *this;
  }
  ~DirRecordWriteLock() { reset(); }
  void reset() noexcept {
    if (lock.owns_lock()) lock.unlock();
    lock = {};
    cell.reset();
  }

  explicit operator bool() const noexcept { return cell != nullptr; }
  DirRecord* operator->() const noexcept { return &cell->record; }
  DirRecord& operator*() const noexcept { return cell->record; }
};

class InodeTable {
 public:
  explicit InodeTable(InodeTableOptions options);
  ~InodeTable();
  InodeTable(const InodeTable&) = delete;
  InodeTable& operator=(const InodeTable&) = delete;

  const std::string& config_text() const noexcept { return options_.config_text; }
  const std::string& mount_prefix() const noexcept { return options_.mount_prefix; }
  std::uint64_t max_inode_num() const noexcept { return options_.max_inode_num; }

  // --- Inode map ---------------------------------------------------------------------------
  // The inode; when it has neither kernel references nor opens it becomes the most recent
  // eviction candidate.
  InodeRef get_inode(std::uint64_t ino);
  // The inode, without touching the candidates.
  InodeRef find_inode(std::uint64_t ino) const;
  std::uint64_t inode_count() const;
  // Every inode in the map; only while no other operation runs (the unmount drain collects
  // retained write entities from them).
  std::vector<InodeRef> all_inodes() const;
  // A fresh inode number, or nothing when the map is at the cap.
  std::optional<std::uint64_t> allocate_inode_number();
  // Enters a new inode (replacing any previous value under its number).
  void insert_inode(InodeRef inode);
  // The parent's number; 1 for an unknown inode.
  std::uint64_t parent_of(std::uint64_t ino) const;

  // --- Key index -----------------------------------------------------------------------------
  std::optional<std::uint64_t> key_index_get(const std::string& key) const;
  void key_index_set(const std::string& key, std::uint64_t ino);
  // Removes key -> ino only while the key still maps to ino.
  void key_index_remove_if(const std::string& key, std::uint64_t ino);

  // --- Directories ---------------------------------------------------------------------------
  // The key prefix of a directory: Stale (unknown), NotDirectory, NotFound (unlink mark); the
  // root's key as stored, others with a trailing "/".
  std::expected<SharedText, InodeError> directory_prefix(std::uint64_t ino) const;
  std::optional<std::uint64_t> find_child_ino(std::uint64_t parent, std::string_view name) const;
  // The key a child of `parent` named `name` must have; with an observed key, the observed key
  // itself when it is consistent (see materialize.hpp), else Invalid.
  std::expected<SharedText, InodeError> verified_child_key(std::uint64_t parent,
                                                           std::string_view name,
                                                           std::uint8_t kind,
                                                           const SharedText& observed_key) const;
  std::shared_ptr<DirRecordCell> dir_record(std::uint64_t ino) const;
  // The directory record locked for writing; created empty when `create` and absent.
  DirRecordWriteLock lock_dir_record(std::uint64_t ino, bool create);
  // Removes a record held by `lock` (the lock is kept).
  void remove_dir_record(DirRecordWriteLock& lock, std::uint64_t ino);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint8_t>> dir_children(std::uint64_t ino);
  bool dir_has_children(std::uint64_t ino);
  bool dir_listing_fresh(std::uint64_t ino, std::uint64_t ttl_seconds, std::uint32_t ttl_nanos);
  std::vector<DirChildEntry> dir_child_entries(std::uint64_t ino);
  // Test seam: the directory record's local-modification counter; nothing without a record.
  std::optional<std::uint64_t> dir_local_mod_counter(std::uint64_t ino) const;
  std::shared_ptr<const ListingSnapshot> dir_listing_snapshot(std::uint64_t ino) const;
  // Drops the directory's cached listing and advances both of its counters.
  void invalidate_dir_listing(std::uint64_t ino);
  // Keeps the subdirectory count of a record that is about to map `name` to a child of `kind`.
  void adjust_parent_subdir_count(DirRecord& record, std::string_view name, std::uint8_t kind) const;

  // --- Kernel references and opens -----------------------------------------------------------
  InodeRef try_inc_kernel_ref(std::uint64_t ino, std::uint64_t n);
  void dec_kernel_refcount(std::uint64_t ino, std::uint64_t n);
  // The kernel's forget; returns the numbers evicted by it.
  std::vector<std::uint64_t> forget(std::uint64_t ino, std::uint64_t n);
  std::vector<std::uint64_t> release_and_maybe_evict(std::uint64_t ino);
  InodeRef try_open_pin(std::uint64_t ino);
  static std::uint64_t dec_open_count(Inode& inode, std::uint64_t ino, std::uint64_t fh,
                                      std::string_view op);

  // --- Eviction ------------------------------------------------------------------------------
  // Makes the inode the most recent candidate when it exists, is not the root and is unreferenced.
  void touch_idle_candidate(std::uint64_t ino);
  void note_eviction_candidate(std::uint64_t ino) { touch_idle_candidate(ino); }
  // Test seam: whether the inode is on the eviction candidate list.
  bool is_eviction_candidate(std::uint64_t ino) const;
  // Pressure eviction before a new child is created (under the materialisation mutex).
  void find_child_or_evict(std::uint64_t parent, std::string_view name, std::uint8_t kind,
                           const std::string& key);
  void maybe_evict_inode(std::uint64_t ino, std::vector<std::uint64_t>& evicted);
  void evict_inode(std::uint64_t ino, std::vector<std::uint64_t>& evicted);
  void evict_dir_inode(std::uint64_t ino, std::vector<std::uint64_t>& evicted);
  void drain_pending_evictions(std::vector<std::uint64_t>& evicted);
  void push_pending_eviction(std::uint64_t ino);
  // Takes the numbers removed by pressure eviction (the dispatcher purges their entries).
  std::vector<std::uint64_t> take_purge_queue();
  // Retires an inode that lost its name or key to another inode.
  void unlink_inode_key(std::uint64_t ino, const InodeRef& inode);

  // --- Unlinked inodes -----------------------------------------------------------------------
  // Sets the inode's unlink record (Inode::fill_unlink_record) and remembers the inode among the
  // unlinked ones, so that a directory move can find those that still carry a key below it.
  void mark_unlinked(const InodeRef& inode, std::uint8_t record_kind);
  // The unlinked inodes that are still alive (in the map or held elsewhere), in no order.
  std::vector<InodeRef> unlinked_inodes();

  // --- Rename successors and small setters ---------------------------------------------------
  void link_rename_successor(std::uint64_t predecessor, std::uint64_t successor);
  void set_mode_owner(std::uint64_t ino, std::optional<std::uint32_t> mode,
                      std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid);
  void set_inode_times(std::uint64_t ino, std::optional<FileTime> atime,
                       std::optional<FileTime> mtime);
  void set_inode_ctime(std::uint64_t ino, FileTime ctime);
  void touch_mtime_ctime(std::uint64_t ino, FileTime time);

  // Serialises every child-entry materialisation of this table; nothing else takes it.
  std::mutex& materialize_mutex() noexcept { return materialize_mutex_; }

 private:
  struct Maps;
  class Candidates;

  void detach_from_parent_index(std::uint64_t ino, const InodeRef& removed);
  // Removes the inode when `pred` holds under its map element's write lock.
  template <class Pred>
  InodeRef remove_inode_if(std::uint64_t ino, Pred pred);
  InodeRef remove_unreferenced(std::uint64_t ino);
  bool evictable_under_pressure(const InodeRef& inode, long use_count) const;

  const InodeTableOptions options_;
  std::unique_ptr<Maps> maps_;
  std::atomic<std::uint64_t> next_ino_{2};
  std::unique_ptr<Candidates> candidates_;  // own mutex inside
  std::mutex purge_mutex_;
  std::vector<std::uint64_t> purge_queue_;
  std::mutex pending_mutex_;
  std::vector<std::uint64_t> pending_evictions_;
  std::mutex materialize_mutex_;
  // Weak references to inodes marked unlinked; dead ones are dropped whenever the list has doubled
  // since the last sweep (and on every read), so it stays within twice the live ones.
  std::mutex unlinked_mutex_;
  std::vector<std::weak_ptr<Inode>> unlinked_;
  std::size_t unlinked_swept_ = 0;
};

// An inode leaving the map closes its links to listing entries (a later link is not current): an
// entry keeps standing in for it (its `current` flag) only while it still matches the inode's last
// attributes and user metadata and the inode kept its name.
void retire_snapshot_links(Inode& inode);

// Appends the number unless the list already holds it.
void push_unique_ino(std::vector<std::uint64_t>& list, std::uint64_t ino);

}  // namespace qoz::fs
