#include "core/open/core_create.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/open/core_open.hpp"
#include "core/open/core_reservation.hpp"
#include "core/sync/deferred_delete.hpp"
#include "core/open/core_handles.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/dispatcher/negative_name_cache.hpp"
#include "core/open/new_entry.hpp"
#include "core/dispatcher/path_prepare.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/log_targets.hpp"
#include "core/lookup/core_attributes.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using base::log::kv;
using Result = std::expected<CreateReply, FsError>;

std::int32_t errno_field(const FsError& error) { return error.is_errno() ? error.number() : err::eio; }

NewEntryAttrs new_file_attrs(const FuseDispatcher& d, const CreateRequest& request) {
  return new_entry_attrs(d, {request.parent, request.caller, request.mode, request.owner, &request.extra_metadata},
                         NewEntryKind::file);
}

struct CreatePlan {
  std::optional<std::uint64_t> names_generation;
  bool defer_backend_create = false;
};

CreatePlan plan_create(const FuseDispatcher& d, const CreateRequest& request, const std::string& key, bool existing) {
  CreatePlan plan;
  const auto verdict = d.directory_names->lookup(request.parent, request.name);
  plan.names_generation = verdict.generation;
  if (existing || (request.flags & open_flags::exclusive) || d.pending_deletes->contains(key)) return plan;
  if (request.parent == kRootIno && !d.bridge->has_namespace()) return plan;
  if (!d.options->compatible_mode) return plan;
  switch (d.options->fresh_create_mode) {
    case FreshCreateMode::deferred:
      plan.defer_backend_create = true;
      break;
    case FreshCreateMode::deferred_if_cached_absent:
      plan.defer_backend_create = verdict.kind == NamesVerdictKind::Absent;
      break;
    case FreshCreateMode::strict:
      break;
  }
  return plan;
}

// Gives back the kernel reference of an entry that is not handed out.
void release_entry_ref(const FuseDispatcher& d, std::uint64_t ino) { d.inode_table->forget(ino, 1); }

// A new inode whose create failed: out of its parent and the key index, then released.
void drop_created_inode(const FuseDispatcher& d, std::uint64_t parent, std::uint64_t ino, const std::string& key,
                        const CreatePlan& plan) {
  unlink_child_entry(*d.inode_table, ino);
  d.inode_table->key_index_remove_if(key, ino);
  if (InodeRef inode = d.inode_table->find_inode(ino)) inode->detach_mark.store(1);
  release_entry_ref(d, ino);
  d.inode_table->invalidate_dir_listing(parent);
  if (plan.names_generation) d.directory_names->remove(parent, true, *plan.names_generation);
}

// The object found under the name: the child inode for it, with one kernel reference.
std::expected<std::uint64_t, FsError> adopt_found_entry(const FuseDispatcher& d, const CreateRequest& request,
                                                        const bridge::ObjectStatus& status, std::uint64_t epoch) {
  ChildObservation observation;
  observation.query_epoch = epoch;
  observation.settle = true;
  observation.take_kernel_ref = true;
  observation.observed_key = make_text(status.key);
  // A file takes its kind from the type bits of its stored mode, as a looked-up one does.
  bridge::StatEntry as_found;
  as_found.is_file = !status.is_dir;
  as_found.user_meta = status.user_metadata;
  observation.kind = observed_kind(as_found);
  observation.attrs.etag = status.etag;
  observation.attrs.size = status.size;
  observation.attrs.mtime = status.mtime;
  observation.attrs.crc64 = status.crc64;
  observation.attrs.refreshed = base::steady_now();
  const auto runtime = d.bridge->runtime();
  auto child = materialize_child_entry(*d.inode_table, request.parent, request.name, observation,
                                       [](std::uint64_t) { return false; }, &runtime);
  if (!child) return std::unexpected(child.error());
  for (std::uint64_t replaced : child->replaced_inos) d.handle_table->revoke_inode_handles(replaced);
  if (InodeRef inode = d.inode_table->find_inode(child->ino)) {
    UserMetaMap meta(status.user_metadata.begin(), status.user_metadata.end());
    // The entry's own epoch, or the new one when the entry adopted another client's version.
    observe_if_fresh(*inode, child->query_epoch,
                     [&](InodeState& s) { apply_backend_meta(*inode, s, meta, true, true, false); });
  }
  d.pending_deletes->erase(status.key);
  return child->ino;
}

struct OpenedHandle {
  std::uint64_t fh = 0;
  AttrSnapshot attr;
};

// Registers the handle of `inode` with `resource` and pins the inode; ESTALE (everything given
// back) when the pin is refused.
awaitable<std::expected<OpenedHandle, FsError>> register_handle(const FuseDispatcher& d, HandleSlotReservation slot,
                                                                HandleResource resource, std::uint64_t ino,
                                                                std::int32_t flags, bool written, AttrSnapshot attr) {
  auto record = std::make_shared<HandleRecord>();
  record->resource = std::move(resource);
  record->ino = ino;
  record->open_flags = flags;
  record->created = true;
  record->write_generation.store(written ? 1 : 0);
  record->dirty.store(written);
  const std::uint64_t fh = insert_handle(std::move(slot), record);
  if (!d.inode_table->try_open_pin(ino)) {
    if (auto removed = d.handle_table->remove_handle(fh)) co_await discard_open_resources(d, removed, ino, fh);
    co_return errno_error(err::estale);
  }
  co_return OpenedHandle{fh, std::move(attr)};
}

StreamChoice stream_for(const FuseDispatcher& d, bool write) {
  if (!write) return StreamChoice::read;
  return d.options->compatible_mode ? StreamChoice::random : StreamChoice::sequential;
}

}  // namespace

awaitable<Result> async_create(FuseDispatcher d, EntryOpHooks hooks, CreateRequest request,
                               std::optional<HandleSlotReservation> reservation) {
  const std::uint64_t parent = request.parent;
  const std::string& name = request.name;
  if (name.size() > kMaxEntryNameBytes) co_return errno_error(err::enametoolong);
  if (d.options->ro) co_return errno_error(err::erofs);
  if (!reservation) {
    auto admitted = admit_open_handle(d);
    if (!admitted) co_return errno_error(admitted.error());
    reservation.emplace(std::move(*admitted));
  }
  const AccessCheckEnv env = access_env(d, hooks);
  if (auto allowed = co_await resolve_parent_dir(env, request.caller, parent); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  auto prepared = co_await prepare_path_key(d, parent, name, PathKeyForm::file);
  if (!prepared) co_return std::unexpected(prepared.error());
  const std::string key = prepared->key;
  auto create_guard = co_await d.locks->acquire_data_io_for_create(parent, name);

  const std::int32_t access = request.flags & open_flags::access_mode;
  const bool exclusive = (request.flags & open_flags::exclusive) || request.fail_if_exists;
  const bool write = access == open_flags::wronly || access == open_flags::rdwr;
  const bool truncate = (request.flags & open_flags::truncate) != 0;
  const bool append = (request.flags & open_flags::append) != 0;
  if (access == open_flags::rdwr && !d.options->compatible_mode) {
    QLOG(warn, kOpsFileLog, "create: O_RDWR rejected in sequential compatible_mode=false", kv("parent", parent),
         kv("name", name));
    co_return errno_error(err::eopnotsupp);
  }
  const NewEntryAttrs attrs = new_file_attrs(d, request);

  std::optional<std::uint64_t> existing;
  if (auto found = d.inode_table->find_child_ino(parent, name)) {
    InodeRef inode = d.inode_table->get_inode(*found);
    if (inode && !inode->marked()) {
      existing = *found;
    } else {
      QLOG(debug, kOpsFileLog, "create: local inode is retired, treating as non-existent", kv("parent", parent),
           kv("name", name), kv("ino", *found));
    }
  }
  const CreatePlan plan = plan_create(d, request, key, existing.has_value());

  bool ref_taken = false;
  std::optional<std::string> reserved_etag;
  if (!existing && !plan.defer_backend_create) {
    auto outcome = co_await reserve_backend_object(d, key, attrs.metadata, pending_delete_etag(d, key));
    if (auto* reserved = std::get_if<Reserved>(&outcome)) {
      d.directory_names->insert(parent, name, plan.names_generation);
      if (!reserved->etag || reserved->etag->empty()) {
        QLOG(error, kOpsFileLog, "create: conditional backend reservation returned empty etag", kv("parent", parent),
             kv("name", name), kv("key", key));
        co_return errno_error(err::eio);
      }
      reserved_etag = reserved->etag;
    } else if (auto* failed = std::get_if<ReservationFailed>(&outcome)) {
      d.directory_names->invalidate(parent, plan.names_generation);
      QLOG(warn, kOpsFileLog, "create: conditional backend reservation failed", kv("parent", parent), kv("name", name),
           kv("key", key), kv("errno", errno_field(failed->error)));
      co_return std::unexpected(failed->error);
    } else {
      d.negative_names->forget(parent, name);
      d.directory_names->insert(parent, name, plan.names_generation);
      if (exclusive) co_return errno_error(err::eexist);
      const std::uint64_t epoch = current_publish_epoch();
      auto probe = co_await probe_existing_object(d, key);
      std::expected<std::uint64_t, FsError> adopted = errno_error(err::eio);
      if (auto* found = std::get_if<ProbeFound>(&probe)) {
        adopted = adopt_found_entry(d, request, found->status, epoch);
      } else if (std::holds_alternative<ProbeNotFound>(probe)) {
        adopted = errno_error(err::estale);
      } else if (auto* probe_failed = std::get_if<ProbeFailed>(&probe)) {
        adopted = std::unexpected(probe_failed->error);
      }
      if (!adopted) {
        QLOG(warn, kOpsFileLog, "create: conditional conflict lookup failed", kv("parent", parent), kv("name", name),
             kv("key", key), kv("errno", errno_field(adopted.error())));
        co_return std::unexpected(adopted.error());
      }
      existing = *adopted;
      ref_taken = true;
    }
  }

  if (existing) {
    // The name belongs to an inode already: open it.
    const std::uint64_t ino = *existing;
    auto give_back = [&] {
      if (ref_taken) release_entry_ref(d, ino);
    };
    if (exclusive) {
      give_back();
      co_return errno_error(err::eexist);
    }
    InodeRef inode = d.inode_table->get_inode(ino);
    if (!inode) {
      give_back();
      co_return errno_error(err::estale);
    }
    if (inode->is_dir()) {
      give_back();
      co_return errno_error(err::eisdir);
    }
    const bool single_writer = write && !d.options->compatible_mode;
    if (single_writer && d.handle_table->inode_has_writer_handle(ino)) {
      QLOG(warn, kOpsFileLog, "create: sequential write rejected because another writer is active", kv("ino", ino),
           kv("parent", parent), kv("name", name));
      give_back();
      co_return errno_error(err::ebusy);
    }
    std::optional<DataIoGuard> data_io;
    if (write) {
      auto entry = d.locks->data_io_lock_entry(ino);
      data_io.emplace(co_await d.locks->acquire_data_io("data_io", ino, std::move(entry)));
      if (single_writer && d.handle_table->inode_has_writer_handle(ino)) {
        QLOG(warn, kOpsFileLog, "create: sequential write rejected after data_io guard because another writer is active",
             kv("ino", ino), kv("parent", parent), kv("name", name));
        give_back();
        co_return errno_error(err::ebusy);
      }
    }
    const std::string current_key = *inode->current_key();
    OpenAttrs open_attrs{snapshot_inode_attrs(*inode, false), current_key, ino, truncate, append};
    auto resource = co_await open_handle_stream(d, open_attrs, inode, stream_for(d, write));
    if (!resource) {
      give_back();
      co_return std::unexpected(resource.error());
    }
    const bool trunc_dirty = truncate && open_attrs.snapshot.size >= 1;
    auto registering = register_handle(d, std::move(*reservation), std::move(*resource), ino, request.flags,
                                       trunc_dirty, open_attrs.snapshot);
    auto handle = co_await std::move(registering);
    if (!handle) {
      give_back();
      co_return std::unexpected(handle.error());
    }
    d.inode_table->key_index_set(current_key, ino);
    if (!ref_taken && !d.inode_table->try_inc_kernel_ref(ino, 1)) {
      // The entry cannot carry a kernel reference: the handle goes again.
      if (auto removed = d.handle_table->remove_handle(handle->fh)) {
        if (InodeRef pinned = d.inode_table->find_inode(ino)) InodeTable::dec_open_count(*pinned, ino, handle->fh, "create");
        co_await discard_open_resources(d, removed, ino, handle->fh);
      }
      co_return errno_error(err::eoverflow);
    }
    co_return CreateReply{snapshot_inode_attrs(*inode, false), current_key, ino, handle->fh};
  }

  // A new file: register the inode, stamp it, open its stream, register the handle.
  auto rollback_reservation = [&]() -> awaitable<void> {
    if (reserved_etag) co_await rollback_reserved_object(d, key, *reserved_etag);
  };
  auto child = register_new_child(d, parent, name, NewEntryKind::file, attrs, reserved_etag);
  if (!child) {
    if (plan.names_generation) d.directory_names->remove(parent, true, *plan.names_generation);
    co_await rollback_reservation();
    co_return std::unexpected(child.error());
  }
  const std::uint64_t ino = child->ino;
  d.negative_names->forget(parent, name);
  if (plan.defer_backend_create) d.directory_names->insert(parent, name, plan.names_generation);
  d.inode_table->invalidate_dir_listing(parent);
  stamp_new_entry(d, parent, ino, attrs);

  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) {
    QLOG(error, kOpsFileLog, "create: inode disappeared after creation", kv("parent", parent), kv("name", name),
         kv("ino", ino));
    if (plan.names_generation) d.directory_names->remove(parent, true, *plan.names_generation);
    co_await rollback_reservation();
    co_return errno_error(err::enoent);
  }
  if (reserved_etag) {
    set_user_meta_with_extra(inode, attrs.metadata, reserved_etag);
  } else {
    set_cached_user_meta(inode, attrs.metadata, true);
  }

  const StreamChoice choice = plan.defer_backend_create ? StreamChoice::random : stream_for(d, write);
  OpenAttrs open_attrs{snapshot_inode_attrs(*inode, false), key, ino, false, append};
  open_attrs.created = true;
  auto resource = co_await open_handle_stream(d, open_attrs, inode, choice);
  if (!resource) {
    QLOG(warn, kOpsFileLog, "create: stream open failed, rolling back inode registration", kv("ino", ino),
         kv("parent", parent), kv("name", name), kv("errno", errno_field(resource.error())));
    drop_created_inode(d, parent, ino, key, plan);
    co_await rollback_reservation();
    co_return std::unexpected(resource.error());
  }
  // A deferred file exists only in its stream: the handle counts as written, so that its flush
  // and release create the object even when nothing is written.
  auto registering = register_handle(d, std::move(*reservation), std::move(*resource), ino, request.flags,
                                     plan.defer_backend_create, open_attrs.snapshot);
  auto handle = co_await std::move(registering);
  if (!handle) {
    drop_created_inode(d, parent, ino, key, plan);
    co_await rollback_reservation();
    co_return std::unexpected(handle.error());
  }
  d.inode_table->key_index_set(key, ino);
  d.pending_deletes->erase(key);
  co_return CreateReply{snapshot_inode_attrs(*inode, false), key, ino, handle->fh};
}

Result create(const FuseDispatcher& d, const EntryOpHooks& hooks, CreateRequest request) {
  const auto runtime = d.bridge->runtime();
  return drive_dispatcher_op(&runtime, async_create(d, hooks, std::move(request)));
}

}  // namespace qoz::fs
