#include "core/open/core_open.hpp"

#include <shared_mutex>

#include "base/log.hpp"
#include "core/sync/failed_commit_recovery.hpp"
#include "core/open/core_handles.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using base::log::kv;
using OpenResult = std::expected<std::uint64_t, FsError>;

// The inode that holds the data of a requested one: the requested inode itself, or, for one a
// rename replaced, the end of the chain of successors it forwards to.
struct DataInode {
  std::uint64_t ino = 0;
  InodeRef inode;
  bool forwarded = false;
};

constexpr int kMaxSuccessorHops = 63;

// ENOENT for an unknown inode or a data inode whose name was unlinked; ESTALE for a chain that
// meets a missing inode, an inode forwarding to itself, or more than kMaxSuccessorHops links.
std::expected<DataInode, FsError> resolve_data_inode(const InodeTable& table, std::uint64_t ino) {
  InodeRef inode = table.find_inode(ino);
  if (!inode) return errno_error(err::enoent);
  std::uint64_t at = ino;
  for (int hops = 0;; ++hops) {
    const std::uint64_t next = inode->successor.load();
    if (next == 0) break;
    if (next == at || hops == kMaxSuccessorHops) return errno_error(err::estale);
    inode = table.find_inode(next);
    if (!inode) return errno_error(err::estale);
    at = next;
  }
  if (inode->unlinked()) return errno_error(err::enoent);
  return DataInode{at, std::move(inode), at != ino};
}

// The inode with its shared namespace lock, stable across the wait: the data inode it resolves to
// is the same before and after the lock (else looked up again, EBUSY when it kept changing). The
// failures of resolve_data_inode are passed on.
struct StableInode {
  NamespaceReadGuard guard;
  InodeRef inode;
  bool forwarded = false;
};

awaitable<std::expected<StableInode, FsError>> lock_stable_inode(const FuseDispatcher& d, std::uint64_t ino) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto before = resolve_data_inode(*d.inode_table, ino);
    if (!before) co_return std::unexpected(before.error());
    auto guard = co_await d.locks->acquire_namespace_read(ino);
    auto after = resolve_data_inode(*d.inode_table, ino);
    if (!after) co_return std::unexpected(after.error());
    if (after->inode != before->inode) continue;  // replaced while we waited: look again
    co_return StableInode{std::move(guard), std::move(after->inode), after->forwarded};
  }
  co_return errno_error(err::ebusy);
}

}  // namespace

awaitable<OpenResult> async_open(FuseDispatcher d, EntryOpHooks hooks, CallerIdentity caller, OpenRequest request,
                                 std::optional<HandleSlotReservation> reservation) {
  const std::uint64_t ino = request.ino;
  if (!reservation) {
    auto admitted = admit_open_handle(d);
    if (!admitted) co_return errno_error(admitted.error());
    reservation.emplace(std::move(*admitted));
  }
  const bool truncate = (request.flags & open_flags::truncate) != 0;
  if (request.writable && d.options->ro) co_return errno_error(err::erofs);
  if (!request.writable && truncate) {
    QLOG(warn, kOpsFileLog, "open: O_TRUNC without write flag", kv("ino", ino));
    co_return errno_error(err::eacces);
  }
  if (!d.options->compatible_mode && request.writable && request.readable) {
    QLOG(warn, kOpsFileLog, "open: O_RDWR rejected in sequential compatible_mode=false", kv("ino", ino));
    co_return errno_error(err::eopnotsupp);
  }

  if (InodeRef owing = d.inode_table->find_inode(ino); owing && owes_commit_recovery(*owing)) {
    co_await settle_failed_commit(d, ino);
    // A never-stored file whose failed commit took its name: there is nothing to open.
    if (owing->detached()) co_return errno_error(err::enoent);
  }
  auto stable = co_await lock_stable_inode(d, ino);
  if (!stable) co_return std::unexpected(stable.error());
  // Renamed over: the name, and the data, are the successor's now.
  if (stable->forwarded) co_return errno_error(err::estale);
  InodeRef inode = stable->inode;

  const std::uint64_t parent = inode->parent_ino();
  if (parent != ino) {
    const AccessCheckEnv env = access_env(d, hooks);
    if (auto allowed = co_await resolve_data_op_inode(env, caller, parent); !allowed) {
      co_return std::unexpected(allowed.error());
    }
  }
  if (caller.uid != 0) {
    const std::uint32_t bits = caller_permission_bits(d, *inode, caller);
    if ((request.readable && !(bits & 4)) || (request.writable && !(bits & 2))) co_return errno_error(err::eacces);
  }
  if (inode->is_dir()) co_return errno_error(err::eisdir);

  const bool single_writer = request.writable && !d.options->compatible_mode;
  if (single_writer && d.handle_table->inode_has_writer_handle(ino)) {
    QLOG(warn, kOpsFileLog, "open: sequential write rejected because another writer is active", kv("ino", ino));
    co_return errno_error(err::ebusy);
  }
  const std::string key = *inode->current_key();
  std::optional<DataIoGuard> data_io;
  if (request.writable) {
    auto entry = d.locks->data_io_lock_entry(ino);
    data_io.emplace(co_await d.locks->acquire_data_io("data_io", ino, std::move(entry)));
    if (single_writer && d.handle_table->inode_has_writer_handle(ino)) {
      QLOG(warn, kOpsFileLog, "open: sequential write rejected after data_io guard because another writer is active",
           kv("ino", ino));
      co_return errno_error(err::ebusy);
    }
  }

  OpenAttrs attrs{snapshot_inode_attrs(*inode, false), key, ino, truncate, (request.flags & open_flags::append) != 0};
  const StreamChoice choice = !request.writable           ? StreamChoice::read
                              : d.options->compatible_mode ? StreamChoice::random
                                                          : StreamChoice::sequential;
  auto resource = co_await open_handle_stream(d, attrs, inode, choice);
  if (!resource) co_return std::unexpected(resource.error());

  const bool trunc_dirty = truncate && attrs.snapshot.size >= 1;
  auto record = std::make_shared<HandleRecord>();
  record->resource = std::move(*resource);
  record->ino = ino;
  record->open_flags = request.flags;
  record->write_generation.store(trunc_dirty ? 1 : 0);
  record->dirty.store(trunc_dirty);
  const std::uint64_t fh = insert_handle(std::move(*reservation), record);

  if (!d.inode_table->try_open_pin(ino)) {
    if (auto removed = d.handle_table->remove_handle(fh)) co_await discard_open_resources(d, removed, ino, fh);
    co_return errno_error(err::estale);
  }
  d.inode_table->key_index_set(key, ino);
  QLOG(debug, kOpsFileLog, "open: success", kv("ino", ino), kv("data_ino", ino), kv("fh", fh), kv("key", key));
  co_return fh;
}

OpenResult open(const FuseDispatcher& d, const EntryOpHooks& hooks, CallerIdentity caller, OpenRequest request) {
  const auto runtime = d.bridge->runtime();
  auto outcome = drive_dispatcher_step(&runtime, async_open(d, hooks, caller, request));
  if (!outcome) return std::unexpected(outcome.error());
  return *outcome;
}

}  // namespace qoz::fs
