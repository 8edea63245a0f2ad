// Rename: one entry (rename) that acquires a plan under ordered locks and the rename barrier,
// prepares the service, executes the move on the service and commits it in the local tables.
//
// Plan acquisition (plan_rename) changes nothing on the service. It probes source and destination
// and takes exclusive namespace locks in three widening stages (probe: both parents; narrow: both
// parents and the source; full: those, every locally known descendant of a directory source and
// the destination), each set in ascending inode order, each stage starting with no lock held.
// A directory rename registers a barrier on its old key while the narrow set is locked, so path
// operations below it wait instead of contending for locks. Everything read in one stage is read
// again in the next; a change asks for a retry (with its reason), and a foreign barrier is waited
// out with no lock held. The entry makes at most kRenamePlanAttempts acquisitions, then EBUSY.
//
// The plan's guard holds every lock and the barrier until execution has returned; dropping it
// releases the barrier first, then the locks.
//
// Execution (core_rename_migration.hpp) runs with the guard held; after the service has moved the
// object, the move is committed locally even when a later step fails: that step's failure is logged
// and repaired locally (writers stopped, caches dropped) and answered after the commit. Every
// failed rename drops the cached name sets of both parents and of a replaced destination.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/delete_checks.hpp"
#include "core/dispatcher/dispatcher_locks.hpp"
#include "core/sync/materialize_before_rename.hpp"
#include "core/dispatcher/rename_barrier.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;

inline constexpr int kRenamePlanAttempts = 8;

struct RenameArgs {
  std::uint64_t parent = 0;
  std::string name;
  std::uint64_t newparent = 0;
  std::string newname;
  bool noreplace = false;
  CallerIdentity caller;
};

// Calls into operations other modules own.
struct RenameHooks {
  // Resolves (dir, name) to the child's inode, from the service when the table does not know it.
  // Empty: the lookup path's revalidate_child when the dispatcher's backend-visibility seam is
  // set, else the local child table only (ENOENT when the name is not there).
  std::function<boost::asio::awaitable<std::expected<std::uint64_t, FsError>>(std::uint64_t, std::string)>
      revalidate_child;
  EntryOpHooks entry;
  // The flush that materialises a file before its object is moved (empty: the flush path's own).
  RenameMaterializeHooks materialize;
};

// Every lock of the plan and, for a directory, its barrier. The barrier is released first.
struct RenameGuard {
  std::vector<std::pair<std::uint64_t, NamespaceWriteGuard>> locks;  // ascending inode order
  RenameBarrierHold barrier;                                         // declared last: released first

  RenameGuard() = default;
  RenameGuard(RenameGuard&&) noexcept = default;
  RenameGuard& operator=(RenameGuard&&) noexcept = default;
  ~RenameGuard() { release(); }
  void release() noexcept {
    barrier.release();
    locks.clear();
  }
  bool holds(std::uint64_t ino) const;
};

struct RenamePlan {
  std::optional<std::uint64_t> overwritten_dst;
  std::string src_key;
  std::string old_key;  // src_key; for a directory ending in "/" (the barrier's key)
  std::string new_key;
  std::uint64_t src_ino = 0;
  bool is_dir = false;
  RenameGuard guard;
};

struct PlanRetry {
  std::string reason;
};
using PlanOutcome = std::variant<RenamePlan, PlanRetry, FsError>;

boost::asio::awaitable<PlanOutcome> plan_rename(const FuseDispatcher& d, const RenameHooks& hooks,
                                                const RenameArgs& args);

// (logical key, physical key) of the child (dir, name): the logical key in file form; the
// physical key is the current key of the inode already at the name when its kind matches and it
// is neither unlinked nor detached, else the logical key ("/" appended for a directory).
std::expected<std::pair<std::string, std::string>, FsError> resolve_child_keys(const FuseDispatcher& d,
                                                                               std::uint64_t dir,
                                                                               const std::string& name, bool is_dir);

// Every locally known descendant of a directory (depth first, each once).
std::vector<std::uint64_t> collect_descendants(const FuseDispatcher& d, std::uint64_t dir);
// Whether `ino` is `ancestor` or lies below it (parent links up to the root).
bool is_descendant_or_self(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t ancestor);

// The whole rename. EROFS on a read-only mount; the parents' write access; the plan; the
// preparation (a file's data flushed, a directory's descendant keys checked against the limit);
// execution.
boost::asio::awaitable<std::expected<void, FsError>> rename(const FuseDispatcher& d, const RenameHooks& hooks,
                                                            RenameArgs args);
// The synchronous entry for platform threads (driven on the native-client runtime).
std::expected<void, FsError> rename_entry(const FuseDispatcher& d, const RenameHooks& hooks, RenameArgs args);

}  // namespace qoz::fs
