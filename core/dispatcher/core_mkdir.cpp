#include "core/dispatcher/core_mkdir.hpp"

#include <shared_mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/dispatcher/core_reservation.hpp"
#include "core/dispatcher/deferred_delete.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/negative_name_cache.hpp"
#include "core/dispatcher/path_prepare.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/inode_table/posix_meta.hpp"

namespace qoz::fs {
namespace {

constexpr std::string_view kTarget = "qoz_fuse_lite::fuse_dispatcher::ops_file";
constexpr std::uint32_t kSetGid = 02000;

using boost::asio::awaitable;
using base::log::kv;
using Result = std::expected<MkdirReply, FsError>;

std::unexpected<FsError> fail(std::int32_t number) { return std::unexpected(FsError::errno_value(number)); }

struct Identity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
};

// A directory inherits the set-group-id bit and the group of a set-group-id parent, whoever asks.
Identity directory_identity(const FuseDispatcher& d, const MkdirRequest& request) {
  Identity id{request.owner ? request.owner->first : request.caller.uid,
              request.owner ? request.owner->second : request.caller.gid, request.mode};
  if (InodeRef parent = d.inode_table->find_inode(request.parent)) {
    std::shared_lock lock(parent->state_lock);
    const std::uint32_t parent_mode = parent->state.mode.value_or(d.default_ownership->dir_mode);
    if (parent_mode & kSetGid) {
      id.mode |= kSetGid;
      id.gid = parent->state.gid.value_or(d.default_ownership->gid);
    }
  }
  return id;
}

}  // namespace

awaitable<Result> async_mkdir(FuseDispatcher d, EntryOpHooks hooks, MkdirRequest request) {
  const std::uint64_t parent = request.parent;
  const std::string& name = request.name;
  if (name.size() > kMaxEntryNameBytes) co_return fail(err::enametoolong);
  if (d.options.ro) co_return fail(err::erofs);
  if (auto early = compute_path_key(d, parent, name, PathKeyForm::directory); !early) {
    co_return std::unexpected(early.error());
  }
  if (d.inode_table->find_child_ino(parent, name)) co_return fail(err::eexist);
  const AccessCheckEnv env = access_env(d, hooks);
  if (auto allowed = co_await resolve_parent_dir(env, request.caller, parent); !allowed) {
    co_return std::unexpected(allowed.error());
  }

  auto prepared = co_await prepare_path_key(d, parent, name, PathKeyForm::directory);
  if (!prepared) co_return std::unexpected(prepared.error());
  const std::string key = prepared->key;
  auto create_guard = co_await d.locks->acquire_data_io_for_create(parent, name);
  if (d.inode_table->find_child_ino(parent, name)) co_return fail(err::eexist);

  const Identity id = directory_identity(d, request);
  const FileTime now = base::filetime_from_system(base::system_now());
  UserMetaMap metadata;
  PosixMeta posix;
  if (id.mode != 0) posix.mode = id.mode;
  posix.uid = id.uid;
  posix.gid = id.gid;
  posix.atime = posix.mtime = posix.ctime = now;
  encode_posix_meta(posix, metadata);
  for (const auto& [k, v] : request.extra_metadata) metadata[k] = v;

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
    co_return fail(err::eexist);
  }
  marker_etag = std::get<Reserved>(outcome).etag;
  d.directory_names->insert(parent, name, names_generation);

  ChildObservation observation;
  observation.mode = ObservationMode::Local;
  observation.kind = kind::directory;
  observation.take_kernel_ref = true;
  observation.query_epoch = current_publish_epoch();
  observation.attrs.refreshed = base::steady_now();
  observation.attrs.mtime = now;
  const auto runtime = d.bridge->runtime();
  auto child = materialize_child_entry(*d.inode_table, parent, name, observation,
                                       [](std::uint64_t) { return false; }, &runtime);
  if (!child) {
    // The directory cannot be registered: take its marker back so the failure leaves nothing.
    QLOG(warn, kTarget, "mkdir: registration failed, removing the marker", kv("parent", parent), kv("name", name),
         kv("key", key), kv("error", child.error().display()));
    if (names_generation) d.directory_names->remove(parent, true, *names_generation);
    if (marker_etag && !marker_etag->empty()) {
      co_await rollback_reserved_object(d, key, *marker_etag);
    } else {
      QLOG(warn, kTarget, "mkdir: marker has no etag, left in place", kv("key", key));
    }
    co_return std::unexpected(child.error());
  }
  const std::uint64_t ino = child->ino;
  d.negative_names->forget(parent, name);
  d.inode_table->set_mode_owner(ino, id.mode != 0 ? std::optional(id.mode) : std::nullopt, id.uid, id.gid);
  d.inode_table->set_inode_times(ino, now, now);
  d.inode_table->set_inode_ctime(ino, now);
  d.directory_names->reset_empty(ino);
  d.inode_table->invalidate_dir_listing(parent);
  d.pending_deletes->erase(key);
  d.inode_table->set_inode_times(parent, std::nullopt, now);
  d.inode_table->set_inode_ctime(parent, now);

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
  auto outcome = drive_dispatcher_step(&runtime, async_mkdir(d, hooks, std::move(request)));
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

}  // namespace qoz::fs
