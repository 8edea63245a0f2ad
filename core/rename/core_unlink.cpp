#include "core/rename/core_unlink.hpp"

#include <shared_mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/rename/core_rename_migration.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/path_prepare.hpp"
#include "core/rename/hidden_copies.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/dispatcher/rename_barrier.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

namespace {

using boost::asio::awaitable;
using base::log::kv;
using VoidResult = std::expected<void, FsError>;

VoidResult finish_unlink_locally(const FuseDispatcher& d, std::uint64_t parent, std::uint64_t ino,
                                 const InodeRef& inode, const std::optional<HiddenCopy>& copy) {
  const std::string key = *inode->current_key();
  if (copy && inode->internal_copy.is_set()) {
    QLOG(warn, kCoreUnlinkLog, "unlink: duplicate internal copy ownership", kv("ino", ino), kv("key", copy->key));
    return errno_error(err::eio);
  }
  unlink_child_entry(*d.inode_table, ino);
  d.inode_table->key_index_remove_if(key, ino);
  discard_on_last_close(*inode);
  if (copy) {
    // The file lives on under its hidden key; both keys are tombstones until its last close.
    d.pending_deletes->insert(key, ino);
    if (auto adopted = adopt_hidden_copy(d, ino, inode, *copy); !adopted) return adopted;
    d.inode_table->mark_unlinked(inode, 2);
  } else {
    d.inode_table->mark_unlinked(inode, 1);
    inode->detach_mark.store(1);
  }
  d.inode_table->invalidate_dir_listing(parent);
  d.directory_names->remove(parent, false, 0);
  const FileTime now = base::filetime_from_system(base::system_now());
  d.inode_table->set_inode_times(parent, std::nullopt, now);
  d.inode_table->set_inode_ctime(parent, now);
  d.inode_table->set_inode_ctime(ino, now);
  return {};
}

// A delete the service refused while the file's object stayed as it was observed: the unlink did
// not happen, so the file's streams take back their pending-delete mark and, with its handles and
// readers, go back from the hidden copy to the file's own object, and the copy is deleted. False,
// with nothing undone, when the service cannot vouch for the object or a stream keeps its mark.
awaitable<bool> restore_after_refused_delete(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode,
                                             const std::string& key, const ObjectObservation& observation,
                                             const std::vector<RwStreamRef>& streams, const HiddenCopy& copy) {
  const auto stored = co_await stored_etag(d, key);
  if (!stored || *stored != std::optional<std::string>(observation.etag)) co_return false;
  for (const auto& stream : streams) {
    if (auto cleared = co_await stream->async_clear_pending_delete(); !cleared) {
      QLOG(warn, kCoreUnlinkLog, "unlink: a stream kept its pending-delete mark", kv("ino", ino), kv("key", key),
           kv("error", cleared.error().error.display()));
      co_return false;
    }
  }
  const MigrationTarget target{.inode = inode,
                               .old_key = key,
                               .new_key = key,
                               .ino = ino,
                               .streams = streams,
                               .materialized = observation};
  co_await restore_from_hidden_copy(d, target, copy, "unlink");
  co_return true;
}

}  // namespace

awaitable<VoidResult> unlink(const FuseDispatcher& d, const EntryOpHooks& hooks, CallerIdentity caller,
                             std::uint64_t parent, std::string name, std::optional<std::uint64_t> expected_ino) {
  if (auto admitted = co_await admit_delete(d, hooks, caller, parent, name); !admitted) co_return admitted;
  const AccessCheckEnv env = access_env(d, hooks);

  std::uint64_t ino = 0;
  {
    auto guarded_key = co_await path_key_with_parent_guard_retry(
        d, parent, [&]() -> std::expected<std::string, FsError> {
          auto prefix = d.inode_table->directory_prefix(parent);
          if (!prefix) return std::unexpected(to_fs_error(prefix.error()));
          // A file's name gets the same budget as a folder's below this parent, although its key
          // has no trailing "/".
          if (name.size() > name_budget(d, **prefix)) return std::unexpected(FsError::errno_value(err::enametoolong));
          std::string child_key = **prefix + name;
          if (auto length = check_key_length(d, child_key); !length) return std::unexpected(length.error());
          return child_key;
        });
    if (!guarded_key) co_return std::unexpected(guarded_key.error());
    auto found = d.inode_table->find_child_ino(parent, name);
    if (!found) co_return errno_error(err::enoent);
    if (expected_ino && *expected_ino != *found) co_return errno_error(err::estale);
    ino = *found;
    InodeRef inode = d.inode_table->get_inode(ino);
    if (!inode) co_return errno_error(err::enoent);
    if (inode->is_dir()) co_return errno_error(err::eisdir);
    if (auto sticky = check_sticky_delete(env, caller, parent, ino); !sticky) co_return sticky;
  }

  auto guards = co_await d.locks->acquire_namespace_write_ordered(parent, ino);
  if (d.inode_table->find_child_ino(parent, name) != ino) co_return errno_error(err::enoent);
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode || inode->unlinked()) co_return errno_error(err::enoent);
  if (inode->is_dir()) co_return errno_error(err::eisdir);
  if (auto sticky = check_sticky_delete(env, caller, parent, ino); !sticky) co_return sticky;

  // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
  SharedSessionCheck shared_session = shared_session_check(d, ino);
  auto streams = co_await unlink_release_stream(inode, std::move(shared_session));
  if (!streams) co_return std::unexpected(streams.error());
  RebindHolds holds;
  auto protected_streams = co_await migrate_inode_streams(holds, *streams);
  if (!protected_streams) co_return std::unexpected(protected_streams.error());
  *streams = std::move(*protected_streams);
  std::optional<ObjectObservation> observation;
  {
    auto registered = register_materialized_streams(d, inode, *streams);
    if (!registered) co_return std::unexpected(registered.error());
    observation = std::move(*registered);
  }
  if (!observation) {
    auto seen = co_await unlink_observation(d, inode);
    if (!seen) co_return std::unexpected(seen.error());
    observation = std::move(*seen);
  }
  // An open file keeps working against a hidden copy of its object until its last close.
  std::optional<HiddenCopy> copy;
  if (observation && d.handle_table->inode_has_non_directory_handle(ino)) {
    auto made = co_await copy_to_hidden_key(d, ino, inode, *observation, *streams);
    if (!made) co_return std::unexpected(made.error());
    copy = std::move(*made);
  }
  if (auto marked = co_await mark_streams_pending_delete(*streams); !marked) {
    co_await abort_unlink_migration(d, inode, *streams, "pending_delete", marked.error(), ino, copy);
    co_return marked;
  }
  if (observation) {
    const std::string key = *inode->current_key();
    if (auto deleted = co_await delete_unlinked_object(d, key, observation->etag); !deleted) {
      if (copy && co_await restore_after_refused_delete(d, ino, inode, key, *observation, *streams, *copy)) {
        QLOG(info, kCoreUnlinkLog, "unlink: refused by the service, the file keeps its name", kv("ino", ino),
             kv("key", key), kv("error", deleted.error().display()));
        co_return deleted;
      }
      co_await abort_unlink_migration(d, inode, *streams, "delete", deleted.error(), ino, copy);
      co_return deleted;
    }
  }
  VoidResult finished = finish_unlink_locally(d, inode->parent_ino(), ino, inode, copy);
  co_await recycle_unleased_write_stream(*streams, *inode, ino);
  co_return finished;
}

std::expected<void, FsError> unlink_entry(const FuseDispatcher& d, const EntryOpHooks& hooks, CallerIdentity caller,
                                          std::uint64_t parent, std::string name,
                                          std::optional<std::uint64_t> expected_ino) {
  const auto runtime = d.bridge->runtime();
  return drive_dispatcher_op(&runtime, unlink(d, hooks, caller, parent, std::move(name), expected_ino));
}

}  // namespace qoz::fs
