// Local changes and the stale-observation rule.
//
// Protocol. One process-wide publish counter advances (saturating) at the start and at the end of
// every outermost local change of an inode, and the inode stamps its local_version with the new
// value each time. A backend query reads the counter (current_publish_epoch) before it is sent;
// its answer is applied only under the inode's state lock held for writing and only when
// attr_observation_is_fresh accepts: no change open, epoch not u64::MAX, epoch >= local_version.
// An answer whose query began before the inode's last local change ended is therefore dropped.
//
// A change accessor: begin_local_change; state lock (write); change; release; end_local_change.
// Observations between those steps still see active_changes > 0 and are rejected.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/mutex.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

// Hold time of a local attribute change, and the age an invalidated refresh instant gets.
inline constexpr std::chrono::seconds kAttrHold{10};
inline constexpr std::chrono::seconds kAttrInvalidationAge{86400};

std::uint64_t current_publish_epoch() noexcept;
// Advances the counter (saturating at u64::MAX) and returns the new value.
std::uint64_t advance_publish_epoch() noexcept;
// Test seam: sets the counter.
void set_publish_epoch_for_test(std::uint64_t value) noexcept;

// An open local change of one inode; ends it when destroyed (or by end()).
class LocalChangeGuard {
 public:
  LocalChangeGuard() = default;
  explicit LocalChangeGuard(InodeRef inode) : inode_(std::move(inode)) {}
  LocalChangeGuard(LocalChangeGuard&& other) noexcept = default;
  LocalChangeGuard& operator=(LocalChangeGuard&& other) noexcept;
  ~LocalChangeGuard() { end(); }
  void end() noexcept;
  const InodeRef& inode() const noexcept { return inode_; }

 private:
  InodeRef inode_;
};

[[nodiscard]] LocalChangeGuard begin_local_change(const InodeRef& inode);
// Used by the guard; callers normally let the guard end the change.
void end_local_change(Inode& inode) noexcept;

// A writer's hold on an inode, from reading its write_size to storing the one the write leaves:
// the held permit of the inode's write_mutex inside an open local change. Ending it (commit,
// drop, or destruction) stores the new write_size when it differs from the one read when the
// guard was made, then releases the permit, then ends the change. A disarmed guard (made empty,
// or moved from) does nothing.
class WriteAttrGuard {
 public:
  WriteAttrGuard() = default;
  // Takes over the change and the permit (of the change's inode) and reads its write_size.
  WriteAttrGuard(LocalChangeGuard change, base::MutexGuard permit);
  WriteAttrGuard(WriteAttrGuard&& other) noexcept = default;
  // Ends the guard held, then takes over the other's.
  WriteAttrGuard& operator=(WriteAttrGuard&& other) noexcept;
  ~WriteAttrGuard() { end(); }

  const InodeRef& inode() const noexcept { return inode_; }
  std::uint64_t start_write_size() const noexcept { return start_write_size_; }
  std::uint64_t new_write_size() const noexcept { return new_write_size_; }
  void set_write_size(std::uint64_t size) noexcept { new_write_size_ = size; }
  void end() noexcept;

 private:
  InodeRef inode_;  // none: disarmed
  base::MutexGuard permit_;
  LocalChangeGuard change_;
  std::uint64_t new_write_size_ = 0;
  std::uint64_t start_write_size_ = 0;
};

// Stores the guard's new write_size into its inode's state (under the state lock) when it differs
// from the one read when the guard was made; nothing for a disarmed guard.
void commit_changed_inode_value(const WriteAttrGuard& guard) noexcept;

// End a write guard: the first after a write that set the guard's new write_size, the second on
// the paths that leave it as read.
void commit_and_end_local_change(WriteAttrGuard guard) noexcept;
void drop_local_change_guard(WriteAttrGuard guard) noexcept;

// The rule, with the state lock held for writing. Logs the rejection at DEBUG.
bool attr_observation_is_fresh(std::uint64_t local_version, std::uint64_t active_changes,
                               std::uint64_t query_epoch);
inline bool attr_observation_is_fresh(const InodeState& state, std::uint64_t query_epoch) {
  return attr_observation_is_fresh(state.local_version, state.active_changes, query_epoch);
}

// Attribute updates, by tag.
namespace update {
struct Full {  // tags 0/1: crc64 presence
  std::optional<std::uint64_t> crc64;
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;
};
struct GrowFloor {  // 2
  std::uint64_t size = 0;
};
struct GrowBoth {  // 3
  std::uint64_t size = 0;
};
struct Publish {  // 4
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;
};
struct LocalReplace {  // 5
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;
};
struct Observed {  // 6
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;
  std::uint8_t weak = 1;
};
struct SetBoth {  // 7
  std::uint64_t size = 0;
};
struct Mutate {  // 8
  std::function<void(InodeState&)> change;
};
}  // namespace update

using AttrUpdate = std::variant<update::Full, update::GrowFloor, update::GrowBoth, update::Publish,
                                update::LocalReplace, update::Observed, update::SetBoth,
                                update::Mutate>;
// Whether applying the update needs the inode's write_mutex (tags 3, 5 and 8).
bool update_needs_write_mutex(const AttrUpdate& update) noexcept;

// Handles of the file that may still write it beside an observation, as far as the caller knows.
enum class OpenWriters : std::uint8_t {
  unknown,  // the inode alone tells: any handle open on it counts as one that writes
  none,     // no handle of the file can write (the caller asked the handle table)
  some,     // a handle that can write is open
};

// The following take the inode and its state, locked for writing by the caller.
void apply_attr_observation(Inode& inode, InodeState& state, AttrUpdate update);
// Applies a refresh result. An observation of another version than the one published here, made
// while nothing of this process is still to be stored (version_replaced_elsewhere), makes that
// version the published one (adopt_observed_version) and replaces the cached attributes.
bool apply_refresh_observation(Inode& inode, InodeState& state, AttrSnapshot observation,
                               bool keep_local_identity, std::uint8_t weak,
                               OpenWriters writers = OpenWriters::unknown);
// Whether an accepted observation (its query sent after this process's last change of the inode
// ended) shows that the service holds another version than the stored one this process published
// (both etags present and different) while nothing of this process is pending on the file: a
// regular file or a symbolic link, no hold, no metadata waiting to be written, no failed commit to settle, still
// named, no handle that may write, and no local write beyond the published record.
bool version_replaced_elsewhere(const Inode& inode, const InodeState& state,
                                const AttrSnapshot& observation, OpenWriters writers);
// The observed version becomes the published one: the cached attributes are the observation's,
// size_floor and write_size its size, a new local record carries its etag, size and time, and the
// remote record is recorded again so that it confirms that record. The write-session record of
// the earlier version is dropped (one of the observed version stays), so are the cached user
// metadata and a link's cached target, and the inode's local version is stamped with a new publish epoch, so that answers to
// queries sent before the adopting one are rejected.
void adopt_observed_version(Inode& inode, InodeState& state, AttrSnapshot observation,
                            std::uint8_t weak);
void record_remote_observation(InodeState& state, std::uint64_t size,
                               std::optional<std::string> etag, FileTime mtime, std::uint8_t weak);
void new_attr_record(Inode& inode, InodeState& state, std::uint64_t size,
                     std::optional<std::string> etag, FileTime mtime);
// The Observed gate: records an empty observation, or a non-empty one when the content is settled;
// otherwise moves content_state 0 -> 1 and drops it. True when recorded.
bool observe_gate(Inode& inode, InodeState& state, std::uint64_t size,
                  std::optional<std::string> etag, FileTime mtime, std::uint8_t weak);

ReconciledAttrs reconcile_attr_observation(const LocalAttrRecord& local,
                                           const RemoteAttrRecord& remote);
ReconciledAttrs current_attr_snapshot(const InodeState& state);
AttrSnapshot effective_attr_snapshot(const InodeState& state);
// Under the state lock held for reading.
AttrSnapshot snapshot_inode_attrs(const Inode& inode, bool reconciled_only);
AttrSnapshot cached_attrs(const Inode& inode);
// The same on a state the caller holds locked.
inline AttrSnapshot clone_attr_record(const InodeState& state) { return state.cached(); }
// Whether the remote record's highest matched version is below the local record's version.
bool attr_record_unconfirmed(const InodeState& state) noexcept;

// Time-stamp changes, each inside its own local change.
void invalidate_attr_cache(const InodeRef& inode);
void set_attr_hold(const InodeRef& inode);
void clear_attr_hold(const InodeRef& inode);
void apply_local_truncate(const InodeRef& inode);
// Whether the hold deadline lies in the future.
bool attr_hold_active(const InodeState& state);

// Whether the inode's last boundary is an adoption of another client's version with no change
// open since: an answer the rule rejects now was rejected for that stamp alone, and the cached
// attributes (the adopted version's) are what it would have shown at best.
bool rejected_only_for_adoption(const InodeState& state) noexcept;

// The observation shape: state lock (write), rule, apply when accepted. True when accepted.
bool observe_if_fresh(Inode& inode, std::uint64_t query_epoch,
                      const std::function<void(InodeState&)>& apply);

}  // namespace qoz::fs
