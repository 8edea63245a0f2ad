// The accessors through which the operations read and change an inode's state. Each has one of
// three shapes (see local_change.hpp): a change (inside a local change, state lock held for
// writing), an observation (applied only when the stale-observation rule accepts its epoch) or a
// read (state lock held for reading, copies returned). Counter and content-state accessors are
// atomic and take no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/fs_error.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

// --- Attribute and time setters (changes) ---------------------------------------------------
void mark_attrs_refreshed(const InodeRef& inode);
// The same inside an observation, on the state it holds locked (no local change of its own).
inline void mark_refreshed(InodeState& state) { state.refreshed = base::steady_now(); }
void set_inode_ctime_locked(const InodeRef& inode, FileTime ctime);

// The guard of begin_attr_change: the state lock held for writing inside a local change; the
// caller edits the POSIX fields through state(). Dropping it releases the lock, then ends the
// change.
class AttrChangeGuard {
 public:
  explicit AttrChangeGuard(const InodeRef& inode)
      : change_(begin_local_change(inode)), lock_(inode->state_lock), inode_(inode) {}
  InodeState& state() noexcept { return inode_->state; }

 private:
  LocalChangeGuard change_;  // ended after the lock is released (members go in reverse order)
  std::unique_lock<std::shared_mutex> lock_;
  InodeRef inode_;
};
inline AttrChangeGuard begin_attr_change(const InodeRef& inode) { return AttrChangeGuard(inode); }

// --- Etag and backend attributes (changes) ---------------------------------------------------
void set_inode_etag(const InodeRef& inode, std::string etag);
void commit_backend_attrs(const InodeRef& inode, std::optional<std::string> etag, std::uint64_t size,
                          std::optional<std::uint64_t> crc64);
void publish_attr_record(const InodeRef& inode, std::uint64_t size, std::optional<std::string> etag,
                         FileTime mtime);
// Replaces the old etag wherever a copy of it is held.
void rekey_inode(const InodeRef& inode, const std::string& old_etag,
                 std::optional<std::uint64_t> new_crc64, const std::string& new_etag);
// With a published local record: records an empty weak observation so the local record wins the
// reconciliation. True when it did (false without a published record).
bool apply_attr_update_locked(const InodeRef& inode);
// Applies one update inside a local change; tags 3, 5 and 8 take the write_mutex first, from the
// calling synchronous thread (refused on a runtime worker with an internal error).
std::expected<void, FsError> apply_kind_update(const InodeRef& inode, AttrUpdate update);
// The same as an asynchronous step.
boost::asio::awaitable<void> apply_setattr_update(InodeRef inode, AttrUpdate update);

// --- User-metadata cache ---------------------------------------------------------------------
std::optional<UserMetaMap> cached_user_meta(const Inode& inode);
bool has_cached_user_meta(const Inode& inode);
bool user_meta_flag(const Inode& inode);
void set_cached_user_meta(const InodeRef& inode, UserMetaMap meta, bool flag);
void set_user_meta_with_extra(const InodeRef& inode, UserMetaMap meta, std::optional<std::string> etag);
void init_user_meta_cache(const InodeRef& inode, UserMetaMap meta);
void store_loaded_user_meta(const InodeRef& inode, const UserMetaMap& meta);

// --- Rename applications (changes) -----------------------------------------------------------
void rename_apply_to_inode(const InodeRef& inode);
void migration_apply_to_inode(const InodeRef& inode);

// --- Content state and counters (atomic) -----------------------------------------------------
bool try_begin_state_transition(Inode& inode);
// content_state unknown -> pending; 1 when it was unknown or pending, 2 when it was settled.
std::uint8_t set_content_pending(Inode& inode);
bool content_state_unsettled(const Inode& inode);
bool has_pending_flag(const Inode& inode);
// A file a rename replaced without moving it to an internal copy: its unlink record is of that
// kind and no internal copy was made. Its key names the new file now.
inline bool is_cleanup_pending(const Inode& inode) { return inode.cleanup_pending(); }
// Adds `n` kernel references unless the count would overflow: (added, the count after).
std::pair<bool, std::uint64_t> try_add_kernel_refs(Inode& inode, std::uint64_t n);

// --- Reads -----------------------------------------------------------------------------------
// The state lock held for reading, with the state it guards: for a caller that reads several
// fields at once. It must not be held across an await or a call that takes the lock again.
class StateReadGuard {
 public:
  explicit StateReadGuard(const Inode& inode) : lock_(inode.state_lock), state_(inode.state) {}
  const InodeState& state() const noexcept { return state_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const InodeState& state_;
};
inline StateReadGuard read_inode_state(const Inode& inode) { return StateReadGuard(inode); }

// What a writer of this inode last committed (size and etag), once the backend confirmed the
// inode's last publication (a local record with version >= 1 that the remote record matched);
// nothing otherwise. The record is shared and never changed in place.
std::shared_ptr<const RemoteAttrRecord> shared_write_record(const Inode& inode);
// (true, the size of shared_write_record) when there is one.
std::pair<bool, std::uint64_t> write_generation_reached(const Inode& inode);
// The backend has not yet confirmed the inode's last local publication.
bool attr_record_unconfirmed(const Inode& inode);

// --- Observations ----------------------------------------------------------------------------
// Object attributes (size, etag, mtime) through the Observed gate, weak 0.
bool observe_object_if_fresh(Inode& inode, std::uint64_t epoch, std::uint64_t size,
                             std::optional<std::string> etag, FileTime mtime);
// A getattr outcome: 4 when the local record was kept winning, 5 when there is none, 6 rejected.
std::uint8_t observe_attrs_if_fresh(Inode& inode, std::uint64_t epoch);
// The object a read found (etag, size, CRC-64) observed (weak 0) and cached as the inode's current
// attributes, with the object's modification time when the answer gave one, else the time of the
// observation; cached as expired when the object is another version than the stored one published
// here (the next stat asks the service). False when the observation was stale and dropped.
bool observe_read_result_if_fresh(Inode& inode, std::uint64_t epoch, std::optional<std::string> etag,
                                  std::uint64_t size, std::optional<std::uint64_t> crc64,
                                  std::optional<FileTime> mtime = std::nullopt);
// The object an open found (etag, size, mtime, CRC-64; a query begun at `epoch`): observed (weak
// 0) and cached as the inode's current attributes (expired as above). False when the observation
// was stale and dropped.
bool observe_open_result_if_fresh(Inode& inode, std::uint64_t epoch, std::optional<std::string> etag,
                                  std::int64_t size, FileTime mtime, std::optional<std::uint64_t> crc64);
bool observe_user_meta_if_fresh(Inode& inode, std::uint64_t epoch, UserMetaMap meta);
// A refresh result with user metadata.
bool observe_refresh_if_fresh(Inode& inode, std::uint64_t epoch, AttrSnapshot observation,
                              UserMetaMap meta, bool apply_meta, bool mark_known);
// A child found while listing: its metadata map, with the listing's flags, through
// apply_backend_meta (mark_known: the entry carries every attribute; skip: the child's own
// attributes stand).
bool observe_child_if_fresh(Inode& inode, std::uint64_t epoch, UserMetaMap meta, bool mark_known, bool skip);
// Under `first`'s state lock and stale-observation rule: `second`'s content_state unknown -> pending.
void mark_pending_if_fresh(Inode& first, std::uint64_t epoch, Inode& second);
// Object metadata read from the service (state locked for writing by the caller).
void apply_backend_meta(Inode& inode, InodeState& state, UserMetaMap meta, bool apply, bool mark_known,
                        bool skip);

}  // namespace qoz::fs
