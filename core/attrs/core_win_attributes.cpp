#include "core/attrs/core_win_attributes.hpp"

#include <shared_mutex>

#include <limits>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/attrs/core_meta_update.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/posix_meta.hpp"

namespace qoz::fs {
namespace {

constexpr FileTime kUnix = kUnsetMtime;
// The last FILETIME a system time (signed 64-bit nanoseconds since 1970) can carry.
constexpr FileTime kLastSystemFileTime =
    kUnix + static_cast<FileTime>(std::numeric_limits<std::int64_t>::max() / 100);

// A Windows time as a POSIX time: nothing when no system time can carry it; 1970 for earlier ones.
std::optional<FileTime> posix_time_of(FileTime time) {
  if (time > kLastSystemFileTime) return std::nullopt;
  return std::max(time, kUnix);
}

// The object-metadata update run from this thread: success, or the refusal (an update that ended
// without a result is an unexpected I/O error).
std::expected<void, WinRefusal> persist_inode_meta(const FuseDispatcher& d, ObjectMetaChange change) {
  const auto runtime = d.bridge->runtime();
  auto outcome = drive_dispatcher_step(&runtime, update_object_meta(d, std::move(change)));
  if (!outcome) return std::unexpected(WinRefusal(kStatusUnexpectedIoError));
  if (!*outcome) return std::unexpected(WinRefusal(outcome->error()));
  return {};
}

boost::asio::awaitable<std::expected<UserMetaMap, FsError>> load_inode_user_meta_async(FuseDispatcher d,
                                                                                      std::uint64_t ino,
                                                                                      InodeRef inode) {
  const bool namespace_root = ino == kRootIno && d.bridge->has_namespace();
  if (namespace_root) {
    auto root = co_await root_getattr(d);
    if (!root) co_return std::unexpected(root.error());
  }
  // The key the metadata is read under, kept by the namespace read lock while it is read.
  std::string key = *inode->current_key();
  std::optional<NamespaceReadGuard> keyed;
  if (!is_top_level(d, ino, *inode) || namespace_root) {
    auto locked = co_await d.locks->read_locked_inode(ino);
    if (!locked) co_return std::unexpected(FsError::errno_value(err::enoent));
    key = std::move(locked->first);
    keyed.emplace(std::move(locked->second));
  }
  co_return co_await current_user_meta(d, std::move(inode), ino, std::move(key));
}

std::uint32_t type_bits_of(std::uint8_t k) { return kind_type_bits(k); }

}  // namespace

std::expected<WindowsFileInfo, WinRefusal> dir_info_lookup(const FuseDispatcher& d, std::uint64_t dir,
                                                           const std::string& name) {
  auto entry = lookup_blocking(d, LookupRequest{dir, name, CallerIdentity{0, 0, next_request_id()}});
  if (!entry) return std::unexpected(WinRefusal(entry.error()));
  // The entry's kernel reference goes back when `entry` is dropped, also when no information can
  // be built.
  auto info = windows_file_info(entry->ino, *entry->inode, entry->attr, d.options->ro);
  if (!info) return std::unexpected(WinRefusal(kStatusNotSupported));
  return *info;
}

std::expected<PosixIdentity, std::int32_t> inode_posix_identity(const FuseDispatcher& d, const Inode& inode) {
  std::uint32_t type = 0;
  bool dir = false;
  switch (inode.kind()) {
    case kind::file: type = 0100000; break;
    case kind::directory: type = 0040000; dir = true; break;
    case kind::symlink: type = 0120000; break;
    default: return std::unexpected(kStatusNotSupported);
  }
  const auto& defaults = *d.default_ownership;
  PosixIdentity out;
  std::uint32_t permissions = 0;
  {
    std::shared_lock lock(inode.state_lock);
    out.uid = inode.state.uid.value_or(defaults.uid);
    out.gid = inode.state.gid.value_or(defaults.gid);
    permissions = inode.state.mode.value_or(dir ? defaults.dir_mode : defaults.file_mode);
  }
  if (out.uid == 0xFFFFFFFFU || out.gid == 0xFFFFFFFFU) return std::unexpected(kStatusInvalidParameter);
  out.mode = type | (permissions & 07777U);
  return out;
}

bool is_local_only_inode(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode) {
  // The root of a whole instance, or of a bucket or space mounted without a prefix: no object
  // carries its metadata.
  const bool bare_root = ino == kRootIno && (!d.bridge->has_namespace() || d.inode_table->mount_prefix().empty());
  return bare_root || inode.marked();
}

std::expected<void, WinRefusal> persist_pending_windows_meta(const FuseDispatcher& d, std::uint64_t ino,
                                                             const Inode& inode, std::string_view label) {
  if (is_local_only_inode(d, ino, inode)) return {};
  const auto runtime = d.bridge->runtime();
  auto outcome = drive_dispatcher_step(&runtime, persist_user_meta_if_dirty(d, std::string(label), ino));
  if (!outcome) return std::unexpected(WinRefusal(kStatusUnexpectedIoError));
  if (!*outcome) return std::unexpected(WinRefusal(outcome->error()));
  return {};
}

std::expected<UserMetaMap, FsError> load_inode_user_meta(const FuseDispatcher& d, std::uint64_t ino,
                                                         const InodeRef& inode) {
  const auto runtime = d.bridge->runtime();
  auto outcome = drive_dispatcher_step(&runtime, load_inode_user_meta_async(d, ino, inode));
  if (!outcome) return std::unexpected(FsError::errno_value(err::eio));
  return std::move(*outcome);
}

std::expected<void, WinRefusal> update_windows_basic_meta(const FuseDispatcher& d, const InodeRef& inode,
                                                          std::uint64_t ino, const std::string& key,
                                                          const WindowsMetaUpdate& update, FileTime now,
                                                          bool local_only) {
  std::optional<FileTime> atime, mtime;
  if (update.access_time && !(atime = posix_time_of(*update.access_time))) {
    return std::unexpected(WinRefusal(kStatusInvalidParameter));
  }
  if (update.write_time && !(mtime = posix_time_of(*update.write_time))) {
    return std::unexpected(WinRefusal(kStatusInvalidParameter));
  }
  if (!d.inode_table->find_inode(ino)) return std::unexpected(WinRefusal(kStatusObjectNameNotFound));
  BasicInfoChange change{update, now, atime, mtime, now};
  if (local_only) {
    UserMetaMap map = cached_user_meta(*inode).value_or(UserMetaMap{});
    windows_change(update, now, inode, atime, mtime, now)(map);
    set_cached_user_meta(inode, std::move(map), false);
    return {};
  }
  return persist_inode_meta(d, ObjectMetaChange{ino, inode, key, change, MetaInstance::basic_info});
}

std::expected<WindowsFileInfo, WinRefusal> apply_basic_info(const FuseDispatcher& d, std::uint64_t ino,
                                                            WindowsMetaUpdate update) {
  std::optional<FileTime> atime, mtime;
  if (update.access_time && !(atime = posix_time_of(*update.access_time))) {
    return std::unexpected(WinRefusal(kStatusInvalidParameter));
  }
  if (update.write_time && !(mtime = posix_time_of(*update.write_time))) {
    return std::unexpected(WinRefusal(kStatusInvalidParameter));
  }
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) return std::unexpected(WinRefusal(kStatusObjectNameNotFound));
  if (auto loaded = load_inode_user_meta(d, ino, inode); !loaded) return std::unexpected(WinRefusal(loaded.error()));
  const auto runtime = d.bridge->runtime();
  auto locked = block_on_read_locked_inode(*d.locks, &runtime, ino);
  if (!locked) return std::unexpected(WinRefusal(locked.error()));
  if (!*locked) return std::unexpected(WinRefusal(kStatusObjectNameNotFound));
  const std::string key = (*locked)->first;
  if (!reject_retired_inode(d, ino)) return std::unexpected(WinRefusal(kStatusUnexpectedIoError));
  const bool local_only = is_local_only_inode(d, ino, *inode);
  auto data_io = block_on_data_io_lock(*d.locks, &runtime, ino);
  if (!data_io) return std::unexpected(WinRefusal(data_io.error()));

  auto file_info = [&]() -> std::expected<WindowsFileInfo, WinRefusal> {
    AttrSnapshot attrs;
    {
      std::shared_lock lock(inode->state_lock);
      attrs = effective_attr_snapshot(inode->state);
    }
    auto info = windows_file_info(ino, *inode, attrs, d.options->ro);
    if (!info) return std::unexpected(WinRefusal(kStatusNotSupported));
    return *info;
  };
  if (!update.change_time) {
    // Windows keeps its change time unless it sets one.
    auto current = file_info();
    if (!current) return std::unexpected(current.error());
    update.change_time = current->change_time;
  }
  const FileTime now = base::filetime_from_system(base::system_now());
  if (auto written = update_windows_basic_meta(d, inode, ino, key, update, now, local_only); !written) {
    return std::unexpected(written.error());
  }
  d.inode_table->set_inode_times(ino, atime, mtime);
  d.inode_table->set_inode_ctime(ino, now);
  if (atime || mtime) {
    // A time set now outranks the writes before it: the open handles' writes so far count as
    // settled for it (a later write stamps its own time again).
    d.handle_table->clear_inode_handles_flag(ino);
    set_attr_hold(inode);
  }
  return file_info();
}

std::expected<void, WinRefusal> apply_security_change(const FuseDispatcher& d, const InodeRef& inode,
                                                      std::uint64_t ino, const std::string& key,
                                                      SecurityChange change, bool local_only) {
  PosixMeta local;
  {
    std::shared_lock lock(inode->state_lock);
    local.atime = inode->state.atime;
    local.mtime = inode->state.posix_mtime;
  }
  if (const auto rdev = inode->rdev.load(); rdev != 0) local.rdev = rdev;
  local.uid = change.uid;
  local.gid = change.gid;
  local.ctime = base::filetime_from_system(base::system_now());
  local.mode = change.mode & ~0170000U;
  PosixMeta stored = local;
  stored.mode = type_bits_of(inode->kind()) | (change.mode & 07777U);
  if (local_only) {
    // No object carries the identity. A cached map keeps it beside the other keys; without one
    // (the bare root never loads metadata) the inode alone holds it.
    if (auto map = cached_user_meta(*inode)) {
      encode_posix_meta(stored, *map);
      set_cached_user_meta(inode, std::move(*map), false);
    }
  } else {
    auto written = persist_inode_meta(d, ObjectMetaChange{ino, inode, key, stored, MetaInstance::security});
    if (!written) return std::unexpected(written.error());
  }
  apply_posix_meta_to_inode(local, inode);
  set_attr_hold(inode);
  return {};
}

std::expected<void, WinRefusal> set_inode_security(const FuseDispatcher& d, std::uint64_t ino,
                                                   const SecurityMerge& merge) {
  using Refused = std::unexpected<WinRefusal>;
  const InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) return Refused(kStatusObjectNameNotFound);
  // Pending Windows attribute and time changes reach the object before the identity does, also
  // when the descriptor turns out to change nothing.
  if (auto persisted = persist_pending_windows_meta(d, ino, *inode, "set_security"); !persisted) return Refused(persisted.error());
  const auto runtime = d.bridge->runtime();
  auto keyed = block_on_read_locked_inode(*d.locks, &runtime, ino);
  if (!keyed) return Refused(keyed.error());
  if (!*keyed) return Refused(kStatusObjectNameNotFound);
  if (retired_after_failed_first_commit(*inode)) return Refused(kStatusUnexpectedIoError);

  const auto current = inode_posix_identity(d, *inode);
  if (!current) return Refused(current.error());
  const auto next = merge(*current);
  if (!next) return Refused(next.error());
  if (next->uid == 0xFFFFFFFFU || next->gid == 0xFFFFFFFFU || next->mode > 0xFFFFU) {
    return Refused(kStatusInvalidParameter);
  }
  // The type bits stay. The set-id and sticky bits are the merge's: it keeps the current ones
  // unless the descriptor is one the platform's POSIX side marked as carrying them (chmod).
  const std::uint32_t mode = (current->mode & ~07777U) | (next->mode & 07777U);
  if (next->uid == current->uid && next->gid == current->gid && mode == current->mode) return {};

  const bool local_only = is_local_only_inode(d, ino, *inode);
  auto data_io = block_on_data_io_lock(*d.locks, &runtime, ino);
  if (!data_io) return Refused(data_io.error());
  // Released in reverse: the local change ends, then the data_io and namespace_read locks go.
  const LocalChangeGuard change = begin_local_change(inode);
  return apply_security_change(d, inode, ino, (*keyed)->first, SecurityChange{next->uid, next->gid, mode},
                               local_only);
}

}  // namespace qoz::fs
