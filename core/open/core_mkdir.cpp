#include "core/open/core_mkdir.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/open/core_reservation.hpp"
#include "core/sync/deferred_delete.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/negative_name_cache.hpp"
#include "core/open/new_entry.hpp"
#include "core/dispatcher/path_prepare.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using base::log::kv;
using Result = std::expected<MkdirReply, FsError>;

}  // namespace

awaitable<Result> async_mkdir(FuseDispatcher d, EntryOpHooks hooks, MkdirRequest request) {
  const std::uint64_t parent = request.parent;
  const std::string& name = request.name;
  if (name.size() > kMaxEntryNameBytes) co_return errno_error(err::enametoolong);
  if (d.options->ro) co_return errno_error(err::erofs);
  if (auto early = compute_path_key(d, parent, name, PathKeyForm::directory); !early) {
    co_return std::unexpected(early.error());
  }
  if (d.inode_table->find_child_ino(parent, name)) co_return errno_error(err::eexist);
  const AccessCheckEnv env = access_env(d, hooks);
  if (auto allowed = co_await resolve_parent_dir(env, request.caller, parent); !allowed) {
    co_return std::unexpected(allowed.error());
  }

  auto prepared = co_await prepare_path_key(d, parent, name, PathKeyForm::directory);
  if (!prepared) co_return std::unexpected(prepared.error());
  const std::string key = prepared->key;
  auto create_guard = co_await d.locks->acquire_data_io_for_create(parent, name);
  if (d.inode_table->find_child_ino(parent, name)) co_return errno_error(err::eexist);

  const NewEntryAttrs attrs = new_entry_attrs(
      d, {parent, request.caller, request.mode, request.owner, &request.extra_metadata}, NewEntryKind::directory);
  const UserMetaMap& metadata = attrs.metadata;

  const auto names_generation = d.directory_names->get(parent);
  auto outcome = co_await reserve_backend_object(d, key, metadata, pending_delete_etag(d, key));
  std::optional<std::string> marker_etag;
  if (auto* failed = std::get_if<ReservationFailed>(&outcome)) {
    if (names_generation) d.directory_names->remove(parent, true, *names_generation);
    co_return std::unexpected(failed->error);
  }
  if (std::holds_alternative<Exists>(outcome)) {
    d.negative_names->forget(parent, name);
    d.directory_names->insert(parent, name, names_generation);
    co_return errno_error(err::eexist);
  }
  marker_etag = std::get<Reserved>(outcome).etag;
  d.directory_names->insert(parent, name, names_generation);

  auto child = register_new_child(d, parent, name, NewEntryKind::directory, attrs);
  if (!child) {
    // The directory cannot be registered: take its marker back so the failure leaves nothing.
    QLOG(warn, kOpsFileLog, "mkdir: registration failed, removing the marker", kv("parent", parent), kv("name", name),
         kv("key", key), kv("error", child.error().display()));
    if (names_generation) d.directory_names->remove(parent, true, *names_generation);
    if (marker_etag && !marker_etag->empty()) {
      co_await rollback_reserved_object(d, key, *marker_etag);
    } else {
      QLOG(warn, kOpsFileLog, "mkdir: marker has no etag, left in place", kv("key", key));
    }
    co_return std::unexpected(child.error());
  }
  const std::uint64_t ino = child->ino;
  d.negative_names->forget(parent, name);
  stamp_new_entry(d, parent, ino, attrs);
  d.directory_names->reset_empty(ino);
  d.inode_table->invalidate_dir_listing(parent);
  d.pending_deletes->erase(key);

  MkdirReply reply;
  reply.ino = ino;
  if (InodeRef inode = d.inode_table->get_inode(ino)) {
    init_user_meta_cache(inode, metadata);
    reply.attr = snapshot_inode_attrs(*inode, false);
  }
  co_return reply;
}

Result mkdir(const FuseDispatcher& d, const EntryOpHooks& hooks, MkdirRequest request) {
  const auto runtime = d.bridge->runtime();
  return drive_dispatcher_op(&runtime, async_mkdir(d, hooks, std::move(request)));
}

}  // namespace qoz::fs
