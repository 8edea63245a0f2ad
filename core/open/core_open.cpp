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

// The inode with its shared namespace lock, stable across the wait: an inode that is gone or
// whose name was unlinked is ENOENT, one renamed away (forwarding to its successor) ESTALE, one
// that kept changing under the lock EBUSY.
struct StableInode {
  NamespaceReadGuard guard;
  InodeRef inode;
};

awaitable<std::expected<StableInode, FsError>> lock_stable_inode(const FuseDispatcher& d, std::uint64_t ino) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    InodeRef before = d.inode_table->find_inode(ino);
    if (!before) co_return errno_error(err::enoent);
    auto guard = co_await d.locks->acquire_namespace_read(ino);
    InodeRef inode = d.inode_table->find_inode(ino);
    if (!inode) co_return errno_error(err::enoent);
    if (inode != before) continue;  // replaced while we waited: look again
    if (inode->successor.load() != 0) co_return errno_error(err::estale);
    if (inode->unlinked()) co_return errno_error(err::enoent);
    co_return StableInode{std::move(guard), std::move(inode)};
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
