// The setattr entry: handle check, target resolution, the size step and the attribute step.
#include "core/attrs/core_setattr.hpp"

#include <atomic>
#include <shared_mutex>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/attrs/core_truncate.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/dispatcher/delete_checks.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

constexpr std::string_view kWindowsTarget = "qoz_fuse_lite::fuse_dispatcher::windows_api";

using boost::asio::awaitable;
using base::log::kv;

// An internal error of a size path reaches the caller as EIO.
FsError as_errno(FsError error) { return error.is_errno() ? error : FsError::errno_value(err::eio); }

bool handle_matches(const FuseDispatcher& d, const SetattrRequest& request) {
  if (!request.fh) return true;
  auto record = d.handle_table->lookup_handle(*request.fh);
  return record && record->ino == request.ino;
}

struct Target {
  std::optional<std::uint32_t> mode;
  InodeRef inode;
  std::uint8_t skip_path_checks = 0;
};

awaitable<std::expected<Target, FsError>> resolve_setattr_target(const FuseDispatcher& d,
                                                                 const SetattrRequest& request) {
  InodeRef inode = d.inode_table->get_inode(request.ino);
  if (!inode) co_return errno_error(err::enoent);
  Target target;
  target.inode = inode;
  if (inode->unlinked()) {
    if (inode->open_count.load() == 0) co_return errno_error(err::enoent);
    target.skip_path_checks = 2;
  } else {
    target.skip_path_checks = request.fh ? 1 : 0;
  }
  // A read-only mount changes nothing on the service, whatever the inode (a truncate would reach
  // the object). The managed root is looked at before it is changed.
  if (d.options->ro) co_return errno_error(err::erofs);
  if (is_managed_root(d, request.ino)) {
    auto root = co_await root_getattr(d);
    if (!root) co_return std::unexpected(root.error());
  }
  if (request.mode) {
    if (inode->kind() == kind::symlink) {
      target.mode.reset();
    } else if ((inode->kind() == kind::file || inode->is_dir()) && (*request.mode & 0170000) == 0) {
      target.mode = (*request.mode & 07777) | kind_type_bits(inode->kind());
    } else {
      target.mode = request.mode;
    }
  }
  if (target.skip_path_checks == 0 && request.ino != kRootIno && request.caller.uid != 0) {
    // The dispatcher's shared setup: a parent that is the root bound to a prefix is refreshed
    // before its owner and mode are read.
    const AccessCheckEnv env = access_env(d, EntryOpHooks{});
    auto searched = co_await resolve_data_op_inode(env, request.caller, inode->parent_ino());
    if (!searched) co_return std::unexpected(searched.error());
  }
  auto allowed = setattr_permission_check(*d.default_ownership, request, target.mode, *inode,
                                          target.skip_path_checks != 0);
  if (!allowed) co_return std::unexpected(allowed.error());
  co_return target;
}

awaitable<std::expected<void, FsError>> size_step(const FuseDispatcher& d, const SetattrRequest& request,
                                                  const Target& target, FileTime now) {
  const std::uint64_t ino = request.ino;
  const std::uint64_t new_size = *request.size;
  auto located = co_await d.locks->read_locked_inode(ino);
  if (!located) co_return errno_error(err::enoent);
  auto data_io = co_await d.locks->acquire_data_io("data_io", ino, d.locks->data_io_lock_entry(ino));
  if (!handle_matches(d, request)) co_return errno_error(err::ebadf);
  const InodeRef& inode = target.inode;
  if (inode->unlinked() && inode->open_count.load() == 0) co_return errno_error(err::enoent);
  // A file a rename replaced without an internal copy: its key names the new file now.
  if (InodeRef entry = d.inode_table->find_inode(ino); entry && is_cleanup_pending(*entry)) {
    co_return errno_error(err::eio);
  }
  const AttrSnapshot current = snapshot_inode_attrs(*inode, false);
  if (new_size > kMaxObjectSize) {
    QLOG(warn, kOpsMetaLog, "setattr: truncate exceeds QOZ single-object limit — rejecting", kv("ino", ino),
         kv("new_size", new_size), kv("max", kMaxObjectSize));
    co_return errno_error(err::efbig);
  }
  SizeRequest size_request{request.fh, inode, ino, new_size, now};
  if (!d.options->compatible_mode) {
    auto done = co_await truncate_sequential_to_empty(d, size_request);
    if (!done) co_return std::unexpected(as_errno(done.error()));
    co_return std::expected<void, FsError>{};
  }
  if (inode->detached()) {
    auto done = co_await truncate_key_stale(d, size_request);
    if (!done) co_return std::unexpected(as_errno(done.error()));
    co_return std::expected<void, FsError>{};
  }
  if (current.size == 0 && new_size == 0) {
    d.inode_table->set_inode_times(ino, std::nullopt, now);
    d.inode_table->set_inode_ctime(ino, now);
    QLOG(debug, kOpsMetaLog, "setattr: truncate 0→0 — timestamps bumped locally", kv("ino", ino));
    co_return std::expected<void, FsError>{};
  }
  if (is_unflushed_or_short_backed(d, ino, *inode, current.etag)) {
    QLOG(debug, kOpsMetaLog, "setattr: truncate on unflushed/short-backed file — local cache only", kv("ino", ino),
         kv("current_size", current.size), kv("new_size", new_size));
    AttrUpdate update = update::LocalReplace{std::nullopt, new_size, now};
    co_await apply_setattr_update(inode, std::move(update));
    d.inode_table->touch_mtime_ctime(ino, now);
    co_return std::expected<void, FsError>{};
  }
  if (!co_await truncate_inode(d, ino, located->first, new_size, request.fh)) {
    QLOG(warn, kOpsMetaLog, "setattr: truncate failed — rejecting size change to prevent local/remote divergence",
         kv("ino", ino), kv("new_size", new_size));
    co_return errno_error(err::eio);
  }
  co_return std::expected<void, FsError>{};
}

struct SavedAttrs {
  std::optional<std::uint32_t> mode, uid, gid;
  std::optional<FileTime> atime, mtime, ctime;
};

SavedAttrs save_attrs(const Inode& inode) {
  auto guard = read_inode_state(inode);
  const auto& s = guard.state();
  return SavedAttrs{s.mode, s.uid, s.gid, s.atime, s.posix_mtime, s.ctime};
}

void restore_attrs(const InodeRef& inode, const SavedAttrs& saved) {
  auto change = begin_attr_change(inode);
  auto& s = change.state();
  s.mode = saved.mode;
  s.uid = saved.uid;
  s.gid = saved.gid;
  s.atime = saved.atime;
  s.posix_mtime = saved.mtime;
  s.ctime = saved.ctime;
}

// Writes the POSIX attributes into the object's metadata: nothing when nothing but the size
// changed, or when the inode no longer names an object.
awaitable<std::expected<void, FsError>> persist_setattr_attrs(const FuseDispatcher& d, const SetattrRequest& request,
                                                              const Target& target, bool meta_changed,
                                                              const AppliedTimes& times, FileTime now) {
  if (!meta_changed && !times.changed) co_return std::expected<void, FsError>{};
  const InodeRef& inode = target.inode;
  if ((inode->unlinked() && inode->open_count.load() == 0) || inode->detached()) {
    co_return std::expected<void, FsError>{};
  }
  const std::string key = *inode->current_key();
  // Mode and owner as the inode holds them now: the application may have cleared set-id bits
  // the request asked for, and the object must not bring them back.
  PosixMeta record = posix_attr_snapshot_with_request(*inode, std::nullopt, std::nullopt, std::nullopt, times.atime,
                                                      times.mtime, now);
  set_attr_hold(inode);
  if (request.ino == kRootIno && (!d.bridge->has_namespace() || d.bridge->root_key().empty())) {
    // The root of an instance, or of a bucket or space mounted without a prefix: its key is empty
    // and names no object. The inode holds the change; a cached map keeps the POSIX keys beside
    // its others, not dirty, since no flush could ever store it.
    if (auto map = cached_user_meta(*inode)) {
      encode_posix_meta(record, *map);
      set_cached_user_meta(inode, std::move(*map), false);
    }
    co_return std::expected<void, FsError>{};
  }
  MetaChange change = posix_change(std::move(record));
  auto written = co_await persist_object_meta(d, inode, request.ino, key, std::move(change), 1);
  if (!written) co_return errno_error(err::eio);  // the attribute step logs it
  co_return std::expected<void, FsError>{};
}

awaitable<std::expected<SetattrReply, FsError>> attribute_step(const FuseDispatcher& d, const SetattrRequest& request,
                                                               const Target& target, FileTime now) {
  const InodeRef& inode = target.inode;
  std::optional<LocalChangeGuard> root_change;
  if (is_managed_root(d, request.ino)) root_change.emplace(begin_local_change(inode));
  auto ns = co_await d.locks->acquire_namespace_read(request.ino);
  auto data_io = co_await d.locks->acquire_data_io("data_io", request.ino, d.locks->data_io_lock_entry(request.ino));
  if (!handle_matches(d, request)) co_return errno_error(err::ebadf);
  auto meta_guard = co_await base::Mutex::lock_owned(d.locks->inode_meta_mutex(request.ino));

  const SavedAttrs saved = save_attrs(*inode);
  const bool meta_changed = target.mode || request.uid || request.gid || request.meta_change_requested;
  const AppliedTimes times = apply_owner_mode_times(d, request, target.mode, inode, now, meta_changed);
  if (!meta_changed && !times.changed && !request.size) {
    co_return SetattrReply{snapshot_inode_attrs(*inode, false), inode};
  }
  set_inode_ctime_locked(inode, now);
  auto persisted = co_await persist_setattr_attrs(d, request, target, meta_changed, times, now);
  if (!persisted) {
    restore_attrs(inode, saved);
    invalidate_attr_cache(inode);
    QLOG(warn, kWindowsTarget, "Windows set_size 元数据持久化失败", kv("label", *inode->current_key()),
         kv("error", persisted.error().display()));
    co_return std::unexpected(as_errno(persisted.error()));
  }
  mark_attrs_refreshed(inode);
  co_return SetattrReply{snapshot_inode_attrs(*inode, false), inode};
}

}  // namespace

awaitable<std::expected<SetattrReply, FsError>> async_setattr(FuseDispatcher d, SetattrRequest request) {
  if (!handle_matches(d, request)) co_return errno_error(err::ebadf);
  auto target = co_await resolve_setattr_target(d, request);
  if (!target) co_return std::unexpected(target.error());
  const FileTime now = base::filetime_from_system(base::system_now());
  if (request.size) {
    auto sized = co_await size_step(d, request, *target, now);
    if (!sized) co_return std::unexpected(sized.error());
  }
  co_return co_await attribute_step(d, request, *target, now);
}

std::expected<SetattrReply, FsError> setattr(const FuseDispatcher& d, SetattrRequest request) {
  const auto runtime = d.bridge->runtime();
  auto outcome = drive_dispatcher_step(&runtime, async_setattr(d, std::move(request)));
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

std::expected<SetattrReply, FsError> set_size(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh,
                                              std::uint64_t new_size) {
  SetattrRequest request;
  request.ino = ino;
  request.fh = fh;
  request.size = new_size;
  return setattr(d, std::move(request));
}

}  // namespace qoz::fs
