// Rename execution: the move on the service and everything that must follow it.
//
// With the plan's guard held (core_rename.hpp), execute_rename:
//   1. collects one target per inode whose key changes or disappears (the source, the locally
//      known descendants of a directory, the overwritten destination), with the random
//      read-write streams of each (held for the rebind from here to the end by
//      migrate_inode_streams) and the object its handles depend on;
//   2. moves an overwritten destination that is still open to a hidden internal copy
//      (hidden_copies.hpp);
//   3. renames on the service. A refusal the bridge made before it changed anything on the
//      service (it says so) needs no question; on any other error the service is asked whether
//      both objects are still where they were. Either way the destination's streams and handles
//      then go back to its own object, the copy is deleted and the error returned with every
//      writer going on; otherwise (or on an abnormal end) the writers of every target are stopped
//      and the error returned; nothing local has changed in these cases. A move the bridge
//      reports as done, with only an object another client stored under the old name left there,
//      goes on as a move. After the move the destination's streams are put into their
//      pending-delete state;
//   4. deletes a replaced directory's stale marker, moves every target's streams, handles and
//      cached etags to its new key (migrate_handle_streams), and commits the move in the tables:
//      the destination retired (unlinked; with a hidden copy it lives on under the hidden key),
//      the source relinked (relink_rename_source), tombstones at the new key dropped and those
//      below a moved directory re-keyed, the parents' listings, cached names and times touched.
// Once the service has moved the object, the move is committed here too. A marker that could not
// be deleted (or was never observed), or an inode whose handles or streams could not follow, is
// repaired locally (that inode's writers stopped and its cached state dropped, so later operations
// read the service afresh) and logged, and the rename answers that error after the commit: the
// old name's leftover first, then the marker's, else the first migration's. Only when the replaced destination cannot take its
// hidden copy (it already owns one) is nothing committed: every writer of the rename is stopped and
// the error answered, the outcome left to later operations to read from the service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/rename/core_rename.hpp"
#include "core/rename/hidden_copies.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;
class InodeTable;

struct MigrationTarget {
  InodeRef inode;
  std::string old_key;
  std::string new_key;
  std::uint64_t ino = 0;
  bool is_overwritten_dst = false;
  bool needs_migration = false;
  std::vector<ProtectedWriteStream> streams;
  // The object the inode's handles depend on, observed before the move.
  std::optional<ObjectObservation> materialized;
};

boost::asio::awaitable<std::expected<void, FsError>> execute_rename(const FuseDispatcher& d, const RenameArgs& args,
                                                                    const RenamePlan& plan);

// Whether the inode published an attribute record with a non-empty etag.
bool inode_has_backend_etag(const Inode& inode);
// The object the streams wrote (all must agree, and be at the inode's key), registered into an
// inode that never published; nothing when no stream wrote anything.
std::expected<std::optional<ObjectObservation>, FsError> register_materialized_streams(
    const FuseDispatcher& d, const InodeRef& inode, const std::vector<RwStreamRef>& streams);
// The object at `key` with the expected kind; ESTALE when there is none or it has the other kind.
boost::asio::awaitable<std::expected<ObjectObservation, FsError>> rename_migration_step(const FuseDispatcher& d,
                                                                                        std::string key, bool is_dir);
// After the move: the target's etag, streams, handles and readers follow its new key.
boost::asio::awaitable<std::expected<void, FsError>> migrate_handle_streams(const FuseDispatcher& d,
                                                                           const MigrationTarget& target);
boost::asio::awaitable<void> stop_inode_writers(const FuseDispatcher& d, const MigrationTarget& target);

// The etag stored under `key` (nothing when no object is there), or none when the service could
// not be asked.
boost::asio::awaitable<std::optional<std::optional<std::string>>> stored_etag(const FuseDispatcher& d,
                                                                             std::string key);
// A move or delete the service refused while the target's object stayed where it was: the
// target's streams and handles, moved to its hidden copy, go back to its own object (`old_key`
// with the observed etag), its readers reopen there, and the copy is deleted (owed to the
// background retries when the delete fails). A stream that cannot go back stops the file's
// writers and the copy stays for its readers, as after any failed migration. `op` names the
// operation in the log lines.
boost::asio::awaitable<void> restore_from_hidden_copy(const FuseDispatcher& d, const MigrationTarget& target,
                                                      const std::optional<HiddenCopy>& copy, std::string_view op);

// The source inode takes its new key, name and parent in the tables.
void relink_rename_source(InodeTable& table, std::uint64_t ino, std::uint64_t newparent, const std::string& newname,
                          std::string new_key);
// Re-keys the inodes (and their tombstones) below a moved directory from `old_prefix` to
// `new_prefix`; the directory itself is relinked separately.
void rekey_subtree_on_rename(const FuseDispatcher& d, std::uint64_t dir, const std::string& old_prefix,
                             const std::string& new_prefix);

// Drops the cached name sets of both parents and of a replaced destination.
void invalidate_rename_name_caches(const FuseDispatcher& d, const RenameArgs& args,
                                   std::optional<std::uint64_t> overwritten_dst);

}  // namespace qoz::fs
