// The inode table's records: what one inode, one directory record and one attribute observation
// hold. Behaviour lives beside them: local changes and the stale-observation rule in
// local_change.hpp, the table in inode_table.hpp, materialisation in materialize.hpp.
//
// Ownership and locks of an Inode:
//   - `state` is guarded by `state_lock` (a reader-writer lock without time-out). Every change runs
//     inside a local change (local_change.hpp); backend observations are applied under one write
//     hold together with the freshness test.
//   - the counters, flags and the location are atomics, changed without the state lock;
//     `location` is replaced whole, never edited, so a reader keeps a consistent key/name/parent.
//   - `write_mutex` (asynchronous, one permit) is taken before the state lock, never after it.
//   - the write-once slots are filled at most once and never cleared.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/atomic_shared_ptr.hpp"
#include "base/clock.hpp"

namespace qoz::base {
class Mutex;
}

namespace qoz::fs {

using FileTime = std::uint64_t;   // 100 ns units since 1601-01-01 UTC
using Instant = base::SteadyTime;  // monotonic
using SharedText = std::shared_ptr<const std::string>;

// 1970-01-01 as a FILETIME: stands for an unset modification time.
inline constexpr FileTime kUnsetMtime = 116444736000000000ULL;
inline constexpr std::uint64_t kRootIno = 1;

// Inode kinds, fixed at creation.
namespace kind {
inline constexpr std::uint8_t file = 0;
inline constexpr std::uint8_t directory = 1;
inline constexpr std::uint8_t symlink = 2;
inline constexpr std::uint8_t fifo = 3;
inline constexpr std::uint8_t char_device = 4;
inline constexpr std::uint8_t block_device = 5;
inline constexpr std::uint8_t socket = 6;
}  // namespace kind

// File-type bits of a mode for a kind (0 for an unknown kind).
std::uint32_t kind_type_bits(std::uint8_t kind) noexcept;

// commit_recovery bits.
namespace commit_recovery {
// The attributes still describe writes a failed commit lost: look the stored object up again.
inline constexpr std::uint8_t refetch = 1;
// A file created here whose first commit failed: its name goes with its last handle.
inline constexpr std::uint8_t retire_name = 2;
}  // namespace commit_recovery

// content_state values.
namespace content {
inline constexpr std::uint8_t unknown = 0;
inline constexpr std::uint8_t pending = 1;
inline constexpr std::uint8_t settled = 2;
}  // namespace content

inline SharedText make_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Attributes as they leave the table; the first five fields of InodeState have this form
// ("the cached attributes").
struct AttrSnapshot {
  std::optional<std::uint64_t> crc64;
  std::optional<std::string> etag;
  Instant refreshed{};
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;

  friend bool operator==(const AttrSnapshot&, const AttrSnapshot&) = default;
};

// What this process last published about an inode. version 0: never published.
struct LocalAttrRecord {
  std::optional<std::string> etag;
  std::uint64_t version = 0;
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;
};

// What the backend was last seen to hold.
struct RemoteAttrRecord {
  std::optional<std::string> etag;
  Instant observed_at{};
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;
  std::uint64_t matched_version = 0;
  std::uint64_t highest_matched_version = 0;  // never decreases
  FileTime mtime_at_highest = kUnsetMtime;
  // 1: cannot by itself show that the object changed after the local record.
  std::uint8_t weak = 1;
};

// The reconciliation of the two records. source: 0 remote (nothing published), 1 remote
// (confirmed), 2 remote (changed behind us), 3 local.
struct ReconciledAttrs {
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;
  std::uint8_t source = 0;
  bool local_won() const noexcept { return source == 3; }
};

using UserMetaMap = std::map<std::string, std::string>;

// An object's user metadata as last read or written. While `flag` is set, metadata observations do
// not replace the cache and etag replacements leave its etag alone.
struct UserMetaCache {
  std::optional<std::string> etag;
  UserMetaMap meta;
  UserMetaMap xattrs;
  std::uint8_t flag = 0;
};

namespace bridge {
struct MetaWriteRequest;
}

// The record of an open write session; filled by the write-session code. Its etag follows the
// local attribute record. `attributes`: a copy of the object attributes the session's stream was
// opened with (none when the opener gave none).
struct WriteSessionMeta {
  std::string etag;
  std::shared_ptr<const bridge::MetaWriteRequest> attributes;
};

struct InodeState {
  // The cached attributes.
  std::optional<std::uint64_t> crc64;
  std::optional<std::string> etag;
  Instant refreshed{};
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;

  std::optional<UserMetaCache> user_meta;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> mode;
  // While in the future, decoded metadata and refreshes leave local values alone.
  std::optional<Instant> hold_deadline;
  std::optional<FileTime> atime;
  std::optional<FileTime> posix_mtime;
  std::optional<FileTime> ctime;
  std::shared_ptr<const LocalAttrRecord> local;
  std::shared_ptr<const RemoteAttrRecord> remote;
  std::optional<WriteSessionMeta> write_session;
  std::uint64_t size_floor = 0;
  std::uint64_t write_size = 0;
  // Publish epoch of the last local-change boundary, and the number of changes in progress.
  std::uint64_t local_version = 0;
  std::uint64_t active_changes = 0;
  // The local_version an adoption of another client's version stamped (0: none yet). While it is
  // still the local_version, an answer rejected under the rule is rejected for that stamp alone.
  std::uint64_t adopted_epoch = 0;

  AttrSnapshot cached() const { return AttrSnapshot{crc64, etag, refreshed, size, mtime}; }
};

// Immutable once published.
struct InodeLocation {
  SharedText key;   // the full backend key
  SharedText name;  // the last path component
  std::uint64_t parent = kRootIno;
};

// A slot filled at most once.
template <class T>
class WriteOnce {
 public:
  // True when this call filled the slot.
  bool set(std::shared_ptr<T> value) {
    std::shared_ptr<T> expected;
    return slot_.compare_exchange_strong(expected, std::move(value));
  }
  // The value, filling the slot with `make()` first when it is empty.
  template <class Make>
  std::shared_ptr<T> get_or_set(Make make) {
    if (auto value = slot_.load()) return value;
    std::shared_ptr<T> expected;
    auto fresh = make();
    if (slot_.compare_exchange_strong(expected, fresh)) return fresh;
    return expected;
  }
  std::shared_ptr<T> get() const { return slot_.load(); }
  bool is_set() const { return slot_.load() != nullptr; }

 private:
  base::AtomicSharedPtr<T> slot_;
};

// The object of a file still open when unlink or rename moved it to a hidden internal copy: the
// hidden key, the copy's etag (never empty) and what the copied object was (size, CRC-64).
struct InternalCopyRecord {
  std::string key;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
};

// Why an inode lost its name. Kinds: 1 unlinked, 2 moved to an internal copy, 3 retired key,
// 4 a provisional name retired because the file's first commit failed (detaches, as 3 does).
namespace unlink_kind {
inline constexpr std::uint8_t retired_provisional = 4;
}
struct UnlinkRecord {
  std::uint8_t kind = 1;
};

class InodeWriteEntity;
struct ListedAttrs;

// The write entities of one inode (write-session code).
struct WriteEntityRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<InodeWriteEntity>> entities;
};

class Inode {
 public:
  // new_inode_record: kernel_refcount 1, attrs_known 1, content_state from the observation.
  Inode(std::uint64_t ino, InodeLocation location, std::uint8_t kind, AttrSnapshot observation);
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;
  ~Inode();

  std::uint64_t ino() const noexcept { return ino_; }
  std::uint8_t kind() const noexcept { return kind_; }
  bool is_dir() const noexcept { return kind_ == kind::directory; }

  std::shared_ptr<const InodeLocation> current_location() const { return location_.load(); }
  SharedText current_key() const { return current_location()->key; }
  std::uint64_t parent_ino() const { return current_location()->parent; }
  void set_location(InodeLocation location) {
    location_.store(std::make_shared<const InodeLocation>(std::move(location)));
  }

  bool unlinked() const noexcept { return unlink_mark.load() != 0; }
  bool detached() const noexcept { return detach_mark.load() != 0; }
  bool marked() const noexcept { return unlinked() || detached(); }
  // The name went away and no hidden copy stands for the file: what it has not stored has
  // nowhere to go.
  bool unlinked_without_copy() const noexcept { return unlinked() && !internal_copy.is_set(); }

  // Fills the one-time unlink record (setting the first mark) or, when it is already filled,
  // sets the second mark.
  void fill_unlink_record(std::uint8_t kind);
  // The inode lost its name to a move that owes it an internal copy it has not got (a file a
  // rename replaced without a copy): its key now names another object, so its content is not
  // changed through it any more.
  bool cleanup_pending() const;

  // Guarded by state_lock.
  mutable std::shared_mutex state_lock;
  InodeState state;

  std::atomic<std::uint64_t> kernel_refcount{1};
  std::atomic<std::uint64_t> open_count{0};
  std::atomic<std::uint64_t> successor_refs{0};
  // Rename successor slot (0: none) and whether this inode holds a reference on it.
  std::atomic<std::uint64_t> successor{0};
  std::atomic<std::uint8_t> successor_linked{0};

  std::shared_ptr<base::Mutex> write_mutex;
  std::atomic<std::uint32_t> rdev{0};
  std::atomic<std::uint8_t> attrs_known{1};
  std::atomic<std::uint8_t> unlink_mark{0};
  std::atomic<std::uint8_t> detach_mark{0};
  std::atomic<std::uint8_t> eviction_hold{0};
  std::atomic<std::uint8_t> content_state{content::unknown};
  std::atomic<std::uint8_t> flags{0};
  // What a failed commit left to do once the file's last handle is gone (bits of
  // commit_recovery::; failed_commit_recovery.hpp).
  std::atomic<std::uint8_t> commit_recovery{0};

  // The target of a symbolic link once read from its object; filled by readlink, never cleared.
  mutable std::shared_mutex symlink_target_lock;
  std::optional<std::string> symlink_target;

  // The etag a deferred delete of the inode's key is conditioned on (set when the name of an open
  // file goes away; read by its last release and by a create that replaces the waiting object).
  mutable std::shared_mutex delete_etag_lock;
  std::optional<std::string> delete_etag;

  WriteOnce<const InternalCopyRecord> internal_copy;
  WriteOnce<WriteEntityRegistry> write_entities;
  WriteOnce<const UnlinkRecord> unlink_record;

  // Weak references other modules register with the inode.
  std::mutex weak_refs_mutex;
  std::vector<std::weak_ptr<void>> weak_refs;
  // Listing records that describe this inode (guarded by weak_refs_mutex). They stand in for the
  // inode only once it has left the map, and then only while they still match what it held last
  // (retire_snapshot_links), so a local change leaves them to that comparison.
  std::vector<std::weak_ptr<ListedAttrs>> listed_links;
  // Set (under weak_refs_mutex) when the inode leaves the map: a record linked later is not current.
  bool listed_links_closed = false;

 private:
  const std::uint64_t ino_;
  const std::uint8_t kind_;
  base::AtomicSharedPtr<const InodeLocation> location_;
};

using InodeRef = std::shared_ptr<Inode>;

// new_inode_state.
InodeState new_inode_state(const AttrSnapshot& observation);

// The attributes a directory listing reported for one child, as the listing's snapshot keeps
// them. Written while the listing is built, read-only once the snapshot is published, except for
// `current`.
struct ListedAttrs {
  std::optional<std::uint64_t> crc64;
  std::optional<std::string> etag;
  Instant listed_at{};
  std::uint64_t size = 0;
  FileTime mtime = kUnsetMtime;
  SharedText dir_key;  // the listed directory's key
  std::uint64_t query_epoch = 0;
  SharedText key;  // the child's object key; null for a folder known only from a common prefix
  std::optional<UserMetaMap> user_meta;
  std::uint64_t listed_generation = 0;  // the directory's listing generation read before the listing
  bool attrs_complete = false;
  bool own_attrs = false;
  // Cleared once the child's attributes may no longer match (never set again): the record then
  // never stands in for the child.
  std::atomic<bool> current{true};
};

// A directory's listing snapshot, as the listing code builds it: name-sorted (bytes), shared and
// never changed once published. `ino` 0: no inode could be made when the listing was taken.
struct ListingSnapshotEntry {
  std::string name;
  std::uint64_t ino = 0;
  std::shared_ptr<ListedAttrs> listed;
  std::uint8_t kind = kind::file;
};
struct ListingSnapshot {
  std::vector<ListingSnapshotEntry> entries;
};

struct DirListing {
  Instant at{};
  bool complete = false;
};

struct DirRecord {
  std::optional<DirListing> listing;
  std::unordered_map<std::string, std::uint64_t> children;
  std::uint64_t generation = 0;
  std::shared_ptr<const ListingSnapshot> snapshot;
  std::uint64_t invalidations = 0;  // the local-modification counter
  std::uint32_t subdir_count = 0;
  std::uint8_t children_changed = 0;
};

// One directory record and its lock.
// A cell removed from the table is marked (under its lock); a writer that locked a removed cell
// looks the record up again.
struct DirRecordCell {
  std::shared_mutex mutex;
  DirRecord record;
  bool removed = false;
};

struct DirChildEntry {
  AttrSnapshot attrs;
  std::string name;
  std::uint64_t ino = 0;
  std::uint8_t kind = kind::file;
  bool unlinked = false;
};

}  // namespace qoz::fs
