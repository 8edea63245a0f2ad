// File attribute computation: when an inode's attributes may be served from the inode table, when
// the object must be asked for again, and how a backend observation is applied to the inode (kind
// agreement, size and times, the POSIX keys, the user-metadata cache). Also lookup's fast path for
// a child the table already knows, the root's own refresh path, and the two questions asked of
// the keys whose deletion is under way.
//
// Lock order of a refresh: the inode's namespace lock (shared), then its metadata mutex, then,
// inside the observers, its state lock (never held across an await). The metadata mutex
// serialises the refreshes of one inode: a second caller finds the first one's observation
// applied and asks the service nothing. Every observation carries the publish epoch read before
// its query and is dropped when a local change of this mount raced with it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/nc_bridge.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;
class InodeTable;

// One kernel reference on an inode, given back when dropped unless kept.
class KernelRefHold {
 public:
  KernelRefHold() = default;
  KernelRefHold(std::shared_ptr<InodeTable> table, std::uint64_t ino) : table_(std::move(table)), ino_(ino) {}
  KernelRefHold(KernelRefHold&& other) noexcept
      : table_(std::move(other.table_)), ino_(std::exchange(other.ino_, 0)) {}
  KernelRefHold& operator=(KernelRefHold&& other) noexcept;
  KernelRefHold(const KernelRefHold&) = delete;
  KernelRefHold& operator=(const KernelRefHold&) = delete;
  ~KernelRefHold() { give_back(); }

  // The caller owns the reference from now on.
  void keep() noexcept { table_.reset(); }
  void give_back() noexcept;
  bool armed() const noexcept { return table_ != nullptr; }

 private:
  std::shared_ptr<InodeTable> table_;
  std::uint64_t ino_ = 0;
};

// --- Observers (state lock taken inside) ------------------------------------------------------
enum class AbsentObservation : std::uint8_t { stale, committed, not_committed };
// A 404 for the inode: recorded beside a published attribute record (version >= 1) only.
AbsentObservation observe_absent_if_fresh(Inode& inode, std::uint64_t epoch);
// The service's attributes of the inode (a query begun at the entry's epoch) refreshed into it:
// the attributes to report, ESTALE when its kind changed, EAGAIN when nothing usable is known yet;
// none when the observation is stale. `pending_writes`: an open writer's data wins. `writers`:
// whether a handle that may write the file is open (another client's version is adopted only
// while none is).
std::optional<std::expected<AttrSnapshot, FsError>> observe_attributes_if_fresh(Inode& inode,
                                                                               const bridge::StatEntry& entry,
                                                                               bool pending_writes, bool root_prefix,
                                                                               OpenWriters writers);
// Each observer below answers whether the stale-observation rule accepted its observation; a
// rejected one changes nothing.
// An implicit directory: an empty user-metadata map when none is cached; attributes known (a
// non-directory is left as it is).
bool observe_dir_if_fresh(Inode& inode, std::uint64_t epoch);
// The object's user metadata as lookup found it; `applied` is materialisation's refreshed flag.
bool observe_entry_if_fresh(Inode& inode, std::uint64_t epoch, UserMetaMap meta, bool applied);
// The object's user metadata as a revalidating lookup found it; `asked` is materialisation's
// refreshed flag. Applied only when asked and to an inode whose content is settled: the POSIX
// keys of a flagged (unwritten) cache, else of `meta`, unless the attribute hold is active; `meta`
// fills an absent cache and, when not empty, marks the attributes known. Rejected when stale,
// asked or not; not_asked when accepted but not applied.
enum class LookupObservation : std::uint8_t { not_asked = 0, applied = 1, rejected = 2 };
LookupObservation observe_lookup_if_fresh(Inode& inode, std::uint64_t epoch, UserMetaMap meta, bool asked);
// The root without a folder marker: an empty user-metadata map unless one is cached, refreshed now.
bool observe_root_if_fresh(Inode& inode, std::uint64_t epoch);
// Under the state write lock: the POSIX keys of `meta` (or of the cache, see the .cpp) into the
// inode unless the attribute hold is active; fills an absent cache and marks the attributes known.
void apply_observed_posix_meta(Inode& inode, InodeState& state, UserMetaMap meta, bool applied);

// The kind an observed object gives its inode: a directory unless it is a file; a file's kind
// from the file-type bits of its stored mode (a directory mode on a file object is a file).
std::uint8_t observed_kind(const bridge::StatEntry& entry);

// --- Queries ----------------------------------------------------------------------------------
struct ChildSearch {
  std::optional<std::uint64_t> ino;
  std::optional<std::uint64_t> generation;  // the parent record's generation; none without one
};
ChildSearch find_child_ino(InodeTable& table, std::uint64_t parent, std::string_view name);

bool refresh_not_needed(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode);
// The two queries on the keys whose delete is under way: the exact key, and every key that
// begins with `prefix` (the prefix itself included).
bool is_pending_delete_key(const FuseDispatcher& d, const std::string& key);
std::unordered_set<std::string> collect_name_set(const FuseDispatcher& d, const std::string& prefix);

// The object behind an inode's key, of whatever kind the service gives it (the caller compares
// it with the inode's): found, not found or the bridge's error.
boost::asio::awaitable<std::expected<std::optional<bridge::StatEntry>, FsError>> stat_inode_object(
    std::shared_ptr<bridge::NCBridge> bridge, std::string key, bool is_dir);

// Whether a handle that may write the inode is open, as the dispatcher's handle table tells (an
// open that has not entered the table yet is not seen); `open_writers_query` asks it for any
// inode number, for the observations of a lookup or a listing.
OpenWriters open_writers_of(const FuseDispatcher& d, std::uint64_t ino);
std::function<OpenWriters(std::uint64_t)> open_writers_query(const FuseDispatcher& d);

// Applies an observation (dropped when stale); the inode's attributes, or ESTALE (the object is
// of another kind; the cache is invalidated), or EAGAIN (stale and the attributes incomplete; an answer
// to a query sent before the adoption of another client's version gets that version's attributes).
std::expected<AttrSnapshot, FsError> merge_open_handle_attrs(const FuseDispatcher& d, std::uint64_t ino,
                                                             const InodeRef& inode, const bridge::StatEntry& entry);

// The inode's attributes once its user metadata is loaded: load_user_meta when the caller holds
// the inode's metadata mutex, ensure_user_meta_loaded (which takes it) otherwise.
boost::asio::awaitable<std::expected<AttrSnapshot, FsError>> load_user_meta_attrs(const FuseDispatcher& d, std::uint64_t ino,
                                                                           InodeRef inode, bool meta_mutex_held);

// The attributes of an inode, refreshed from the service when needed. Like the lookup step below,
// it borrows the dispatcher: await it at once, from code that holds the dispatcher meanwhile.
boost::asio::awaitable<std::expected<AttrSnapshot, FsError>> compute_file_attributes(const FuseDispatcher& d,
                                                                                    std::uint64_t ino,
                                                                                    InodeRef inode);

// Lookup's fast path: a hit carries one kernel reference on the child.
struct ExistingChild {
  AttrSnapshot attrs;
  std::uint64_t ino = 0;
  InodeRef inode;
  KernelRefHold kernel_ref;
};
boost::asio::awaitable<std::expected<std::optional<ExistingChild>, FsError>> existing_child_attributes(
    const FuseDispatcher& d, std::uint64_t ino);

// Loads a directory's user metadata from its marker object once.
boost::asio::awaitable<std::expected<void, FsError>> probe_directory_user_meta(FuseDispatcher d, InodeRef inode,
                                                                              std::string key);

// Stores user metadata into the inode's cache; with an open sequential-write handle the map alone,
// flagged, so that the handle's commit writes it.
void apply_meta_with_open_handle(const FuseDispatcher& d, const InodeRef& inode, std::uint64_t ino, UserMetaMap meta,
                                 std::optional<std::string> extra);

// --- The root ---------------------------------------------------------------------------------
// The root of a prefix in a namespace: it stands for a folder marker object, whose attributes are
// looked at (root_getattr) before the root is read or changed.
bool is_managed_root(const FuseDispatcher& d, std::uint64_t ino);
// The root's attributes: from the table while fresh, else refreshed from its folder marker under
// its metadata mutex. ENOENT without an inode 1; ESTALE when the marker is classified as a file;
// EAGAIN when no refresh could be applied yet.
boost::asio::awaitable<std::expected<AttrSnapshot, FsError>> root_getattr(FuseDispatcher d);
// The user metadata of the root's folder marker: nothing (no marker, or a kind left open), the
// map, ESTALE when the key names a file, or the bridge's error.
boost::asio::awaitable<std::expected<std::optional<UserMetaMap>, FsError>> refresh_root_attr(FuseDispatcher d,
                                                                                            std::string key);

}  // namespace qoz::fs
