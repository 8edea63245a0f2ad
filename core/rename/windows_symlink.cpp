#include "core/rename/windows_symlink.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "core/dispatcher/access_checks.hpp"
#include "core/dir/core_dir.hpp"
#include "core/dir/core_dir_services.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/open/core_handles.hpp"
#include "core/attrs/core_meta_slots.hpp"
#include "core/dir/core_opendir.hpp"
#include "core/open/core_readlink.hpp"
#include "core/dispatcher/directory_names_cache.hpp"
#include "core/dispatcher/negative_name_cache.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/attrs/windows_meta.hpp"
#include "core/handle_table/file_handle_table.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/posix_meta.hpp"

namespace qoz::fs {

namespace {

using base::log::kv;
using Refused = std::unexpected<WinRefusal>;

Refused refuse(std::int32_t status) { return Refused(WinRefusal(status)); }
Refused refuse(FsError error) { return Refused(WinRefusal(std::move(error))); }

constexpr std::uint32_t kDirectoryAttribute = 0x10;
constexpr std::uint32_t kReadOnlyAttribute = 0x1;

FileTime now_filetime() { return base::filetime_from_system(base::system_now()); }

std::uint32_t mode_of_kind(std::uint8_t k) {
  if (k == kind::symlink) return kSymlinkObjectMode;
  if (k == kind::directory) return kDirectoryObjectMode;
  return kFileObjectMode;
}

std::optional<WindowsFileInfo> info_of(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode) {
  return windows_file_info(ino, inode, snapshot_inode_attrs(inode, false), d.options->ro);
}

// Runs one service call as a task of its own on the runtime and waits for it on this thread; a
// task that ends without an answer is STATUS_UNEXPECTED_IO_ERROR.
template <class T>
std::expected<T, WinRefusal> drive_call(const FuseDispatcher& d, boost::asio::awaitable<T> call) {
  const auto runtime = d.bridge->runtime();
  auto done = drive_dispatcher_step(&runtime, std::move(call));
  if (!done) return refuse(kStatusUnexpectedIoError);
  return std::move(*done);
}

// The etag the put's if-match is conditioned on: the inode's own, else the service's.
std::expected<std::optional<std::string>, WinRefusal> lookup_conversion_source(const FuseDispatcher& d,
                                                                               const ConversionPlan& plan,
                                                                               const std::string& old_key) {
  const auto snapshot = snapshot_inode_attrs(*plan.old_inode, false);
  if (snapshot.etag && !snapshot.etag->empty()) return snapshot.etag;
  const bool is_dir = plan.old_inode->is_dir();
  auto bridge = d.bridge;
  auto stat = drive_call(d, bridge->lookup_object_any_kind(old_key, is_dir));
  if (!stat) return std::unexpected(stat.error());
  if (!*stat) return refuse(std::move(stat->error()));
  const auto& found = **stat;
  // What the service holds under the key now is of the other kind (another client replaced it):
  // it is not the object this inode stands for, and is refused like a missing one.
  if (found && found->is_file == is_dir) return refuse(kStatusFileInvalid);
  if (!found || found->etag.empty()) {
    // A folder may carry no etag (the directory service keeps none); its key changes, so the put
    // does not need one.
    if (is_dir && found) return std::optional<std::string>();
    return refuse(kStatusFileInvalid);
  }
  // The etag was not known here, so the object the service holds now is the one replaced: it must
  // still be what this inode stands for. A file with data (written by another client meanwhile)
  // never becomes a link, and a link whose body is no longer its known target is not replaced.
  if (plan.old_inode->kind() == kind::file && plan.target && found->size != 0) return refuse(kStatusAccessDenied);
  if (plan.old_inode->kind() == kind::symlink) {
    std::shared_lock lock(plan.old_inode->symlink_target_lock);
    if (plan.old_inode->symlink_target && plan.old_inode->symlink_target->size() != found->size) {
      return refuse(kStatusFileInvalid);
    }
  }
  return std::optional<std::string>(found->etag);
}

std::expected<std::optional<std::string>, WinRefusal> put_converted_object(const FuseDispatcher& d,
                                                                           const ConversionPlan& plan,
                                                                           bridge::PutCondition condition) {
  auto bridge = d.bridge;
  auto put = drive_call(d, bridge->put_symlink_object(plan.new_key, plan.target.value_or(std::string()), plan.meta,
                                                      std::move(condition)));
  if (!put) return std::unexpected(put.error());
  if (*put) return std::move(**put);
  const auto& failure = put->error();
  if (failure.kind != bridge::PutFailure::Kind::other) return refuse(kStatusFileInvalid);
  return refuse(failure.error);
}

void log_rollback_failure(const std::string& reason) {
  QLOG(error, kSymlinkOpsTarget, "Windows 类型转换回滚失败", kv("error", reason));
}

// Deletes the old object; on failure takes the new one back. The first delete's error is the
// result either way. The new object goes back only while it is still the one put here: another
// client may have written that key since, and its object is not ours to delete.
std::expected<void, WinRefusal> delete_replaced_object(const FuseDispatcher& d, const ConversionPlan& plan,
                                                       const std::string& old_key,
                                                       const std::optional<std::string>& new_etag) {
  auto bridge = d.bridge;
  auto deleted = drive_call(d, bridge->delete_object(old_key, std::nullopt));
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted) return {};
  const FsError error = deleted->error();
  auto taken_back = drive_call(d, bridge->delete_object(plan.new_key, new_etag));
  if (!taken_back || !*taken_back) {
    log_rollback_failure(!taken_back ? std::string("task ended without an answer") : taken_back->error().display());
  }
  return refuse(error);
}

// The directory service: the old object goes first (a name holds one object of any kind), then
// the new one is put; a failed put puts the old object back.
std::expected<std::optional<std::string>, WinRefusal> replace_named_object(const FuseDispatcher& d,
                                                                           const ConversionPlan& plan,
                                                                           const std::string& old_key) {
  auto bridge = d.bridge;
  std::string old_body;
  if (plan.old_inode->kind() == kind::symlink) {
    auto body = drive_call(d, bridge->get_object_prefix(old_key, kSymlinkTargetMax));
    if (!body) return std::unexpected(body.error());
    if (!*body) return refuse(body->error());
    old_body = std::move((*body)->bytes);
  }
  auto deleted = drive_call(d, bridge->delete_object(old_key, std::nullopt));
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return refuse(deleted->error());
  auto put = put_converted_object(d, plan, bridge::PutCondition{bridge::PutCondition::Kind::create_only, ""});
  if (put) return put;
  auto restored = drive_call(d, bridge->put_symlink_object(old_key, std::move(old_body), plan.old_meta,
                                                           bridge::PutCondition{bridge::PutCondition::Kind::any, ""}));
  if (!restored) {
    log_rollback_failure("task ended without an answer");
  } else if (!*restored) {
    log_rollback_failure(restored->error().error.display());
  }
  return std::unexpected(put.error());
}

void publish_converted_attrs(const InodeRef& inode, const ConversionPlan& plan, const std::optional<std::string>& etag) {
  PosixMeta posix = parse_posix_meta(plan.meta);
  const FileTime mtime = posix.mtime.value_or(now_filetime());
  const std::uint64_t size = plan.target ? plan.target->size() : 0;
  {
    auto change = begin_local_change(inode);
    commit_backend_attrs(inode, etag, size, std::nullopt);
  }
  publish_attr_record(inode, size, etag, mtime);
  set_pending_meta(inode, plan.meta, etag);
  apply_posix_meta_to_inode(posix, inode);
  inode->content_state.store(content::settled);
  if (plan.target) {
    std::unique_lock lock(inode->symlink_target_lock);
    inode->symlink_target = *plan.target;
  }
}

}  // namespace

bool inode_is_symlink(const FuseDispatcher& d, std::uint64_t ino) {
  InodeRef inode = d.inode_table->find_inode(ino);
  return inode && inode->kind() == kind::symlink;
}

std::expected<ConversionPlan, WinRefusal> build_conversion_plan(std::uint64_t ino, const InodeRef& inode,
                                                                std::optional<std::string> target) {
  auto cached = cached_user_meta(*inode);
  if (!cached) return refuse(kStatusFileInvalid);
  ConversionPlan plan;
  plan.old_meta = *cached;
  plan.meta = std::move(*cached);
  plan.old_inode = inode;
  plan.old_ino = ino;
  const bool link_directory = parse_windows_meta(plan.meta).link_directory;
  plan.new_kind = target ? kind::symlink : link_directory ? kind::directory : kind::file;

  const PosixMeta current = posix_attr_snapshot(*inode);
  PosixMeta posix;
  posix.mode = mode_of_kind(plan.new_kind);
  posix.ctime = now_filetime();
  posix.uid = current.uid;
  posix.gid = current.gid;
  posix.atime = current.atime;
  posix.mtime = current.mtime;
  encode_posix_meta(posix, plan.meta);

  if (target) {
    encode_windows_link_meta(plan.meta, inode->is_dir() || link_directory);
  } else {
    remove_windows_link_meta(plan.meta);
  }
  plan.target = std::move(target);
  plan.new_key = *inode_key_as(*inode, plan.new_kind == kind::directory);
  return plan;
}

LazyOpenGuard::LazyOpenGuard(LazyOpenGuard&& other) noexcept
    : d_(other.d_), registration_(std::move(other.registration_)), fh_(other.fh_), info_(other.info_),
      committed_(std::exchange(other.committed_, true)) {
  other.registration_.done = true;
}

LazyOpenGuard::~LazyOpenGuard() {
  if (committed_) return;
  const std::uint64_t ino = registration_.ino;
  releasedir(d_, ino, fh_);
  if (registration_.done) return;
  // The new inode was never named: nothing else refers to it.
  registration_.inode.reset();
  if (InodeRef still = d_.inode_table->find_inode(ino)) {
    still.reset();
    for (std::uint64_t evicted : d_.inode_table->release_and_maybe_evict(ino)) d_.locks->purge_inode_entries(evicted);
  }
}

std::expected<LazyOpenGuard, WinRefusal> prepare_lazy_open(const FuseDispatcher& d, const ConversionPlan& plan,
                                                           std::uint64_t fh) {
  auto changed = rekey_for_kind_change(*d.inode_table, *plan.old_inode, plan.new_kind);
  if (!changed) return refuse(to_fs_error(changed.error()));
  // No kernel reference stands for the new inode: only its handle's pin keeps it.
  changed->inode->kernel_refcount.store(0);
  const std::uint64_t ino = changed->ino;
  const InodeRef inode = changed->inode;

  auto take_back = [&] {
    for (std::uint64_t evicted : d.inode_table->release_and_maybe_evict(ino)) d.locks->purge_inode_entries(evicted);
  };
  auto old_handle = d.handle_table->lookup_handle(fh);
  if (!old_handle) {
    take_back();
    return refuse(kStatusInvalidHandle);
  }
  const std::int32_t open_flags = old_handle->open_flags;

  set_cached_user_meta(inode, plan.meta, false);
  apply_posix_meta_to_inode(parse_posix_meta(plan.meta), inode);
  auto info = info_of(d, ino, *inode);
  if (!info) {
    take_back();
    return refuse(kStatusNotSupported);
  }
  auto slot = admit_open_handle(d);
  if (!slot) {
    take_back();
    return refuse(FsError::errno_value(slot.error()));
  }
  if (!d.inode_table->try_open_pin(ino)) {
    take_back();
    return refuse(kStatusObjectNameNotFound);
  }
  auto record = std::make_shared<HandleRecord>();
  record->resource.kind = HandleKind::Directory;
  record->resource.directory_form = 1;
  record->ino = ino;
  record->open_flags = open_flags;
  const std::uint64_t new_fh = insert_handle(std::move(*slot), std::move(record));
  return LazyOpenGuard(d, std::move(*changed), new_fh, *info);
}

std::expected<std::optional<std::string>, WinRefusal> convert_backend_object(const FuseDispatcher& d,
                                                                             const ConversionPlan& plan) {
  const std::string old_key = *plan.old_inode->current_key();
  auto source_etag = lookup_conversion_source(d, plan, old_key);
  if (!source_etag) return std::unexpected(source_etag.error());
  const bool key_changes = plan.new_key != old_key;
  if (key_changes && !d.options->qoz_allow_delete) return refuse(kStatusAccessDenied);
  if (key_changes && d.options->storage_type == StorageType::jov) return replace_named_object(d, plan, old_key);
  bridge::PutCondition condition;
  if (key_changes) {
    condition.kind = bridge::PutCondition::Kind::create_only;
  } else {
    if (!*source_etag) return refuse(kStatusFileInvalid);
    condition.kind = bridge::PutCondition::Kind::if_match;
    condition.etag = **source_etag;
  }
  // A put refused because the stored object is no longer the version this inode knew is
  // STATUS_FILE_INVALID: another client changed it, and it is left as they wrote it.
  auto put = put_converted_object(d, plan, std::move(condition));
  if (!put) return std::unexpected(put.error());
  if (!key_changes) return std::move(*put);
  if (auto deleted = delete_replaced_object(d, plan, old_key, *put); !deleted) return std::unexpected(deleted.error());
  return std::move(*put);
}

ConvertedInode commit_reparse_conversion(const FuseDispatcher& d, LazyOpenGuard& guard, const ConversionPlan& plan,
                                         const std::optional<std::string>& etag) {
  InodeTable& table = *d.inode_table;
  const InodeRef& fresh = guard.inode();
  const std::uint64_t ino = guard.ino();
  publish_converted_attrs(fresh, plan, etag);

  // The parent's name now leads to the new inode; the old one is retired (unlink mark, eviction
  // once idle) and its writers stopped, so that closing its handle writes nothing to the key the
  // new object took. A new file or link gets its key indexed when its handle first opens.
  const auto location = plan.old_inode->current_location();
  detach_inode_from_parent(guard.registration(), *plan.old_inode);
  d.handle_table->revoke_inode_handles(plan.old_ino);
  table.unlink_inode_key(plan.old_ino, plan.old_inode);
  d.negative_names->forget(location->parent, *location->name);

  table.invalidate_dir_listing(location->parent);
  if (auto generation = d.directory_names->get(location->parent)) {
    d.directory_names->remove(location->parent, true, *generation);
  }

  if (auto info = info_of(d, ino, *fresh)) guard.set_info(*info);
  guard.commit();
  const WindowsFileInfo& info = guard.info();
  return ConvertedInode{ino, guard.fh(), info, (info.file_attributes & kDirectoryAttribute) != 0};
}

std::expected<ConvertedInode, WinRefusal> convert_inode_kind(const FuseDispatcher& d, std::uint64_t ino,
                                                             std::uint64_t fh, std::optional<std::string> target) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode) return refuse(kStatusObjectNameNotFound);
  if (ino == kRootIno) return refuse(kStatusAccessDenied);
  const auto location = inode->current_location();
  const auto runtime = d.bridge->runtime();
  auto locks = drive_dispatcher_step(&runtime, d.locks->acquire_namespace_write_ordered(location->parent, ino));
  if (!locks) return refuse(locks.error());

  if (d.inode_table->find_child_ino(location->parent, *location->name) != ino) return refuse(kStatusFileInvalid);
  if (inode->marked()) return refuse(kStatusAccessDenied);
  if (d.handle_table->open_handle_count(ino) != 1) return refuse(kStatusSharingViolation);
  auto info = info_of(d, ino, *inode);
  if (!info) return refuse(kStatusNotSupported);
  if ((info->file_attributes & kReadOnlyAttribute) != 0) return refuse(kStatusAccessDenied);
  if (inode->kind() == kind::file && target && info->file_size != 0) return refuse(kStatusAccessDenied);
  if (inode->is_dir()) {
    // Every child entry counts, unlinked or not: a folder becomes a link only when its table holds
    // nothing below it.
    if (!d.inode_table->dir_child_entries(ino).empty()) return refuse(kStatusDirectoryNotEmpty);
    if (auto empty = check_dir_empty(d, ino); !empty) return refuse(empty.error());
  }

  auto plan = build_conversion_plan(ino, inode, std::move(target));
  if (!plan) return std::unexpected(plan.error());
  auto guard = prepare_lazy_open(d, *plan, fh);
  if (!guard) return std::unexpected(guard.error());
  auto etag = convert_backend_object(d, *plan);
  if (!etag) return std::unexpected(etag.error());
  return commit_reparse_conversion(d, *guard, *plan, *etag);
}

}  // namespace qoz::fs
