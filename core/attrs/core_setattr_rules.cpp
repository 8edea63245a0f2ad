// The POSIX rules of setattr: who may change owner, mode, times and size, and how mode, owner and
// times are applied.
#include <shared_mutex>

#include "core/attrs/core_setattr.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::fs {
namespace {

constexpr std::uint32_t kSetUid = 04000;
constexpr std::uint32_t kSetGid = 02000;

struct Effective {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
};

Effective effective_owner(const DefaultOwnership& defaults, const Inode& inode) {
  std::shared_lock lock(inode.state_lock);
  const InodeState& s = inode.state;
  Effective out;
  out.uid = s.uid.value_or(defaults.uid);
  out.gid = s.gid.value_or(defaults.gid);
  if (s.mode) {
    out.mode = *s.mode;
  } else if (s.uid) {
    out.mode = inode.is_dir() ? defaults.dir_mode : defaults.file_mode;
  } else {
    out.mode = 0777;
  }
  return out;
}

bool has_write_permission(const Effective& e, const CallerIdentity& caller) {
  if (caller.uid == e.uid) return (e.mode & 0200) != 0;
  if (caller.gid == e.gid) return (e.mode & 0020) != 0;
  return (e.mode & 0002) != 0;
}

}  // namespace

std::expected<void, FsError> setattr_permission_check(const DefaultOwnership& defaults, const SetattrRequest& request,
                                                      std::optional<std::uint32_t> mode, const Inode& inode,
                                                      bool skip_time_and_size) {
  const CallerIdentity& caller = request.caller;
  if (caller.uid == 0) return {};
  const Effective e = effective_owner(defaults, inode);
  const bool owner = caller.uid == e.uid;
  const bool time_change = request.atime || request.mtime;
  if (request.uid || request.gid) {
    if (!owner) return errno_error(err::eperm);
    if (request.uid && *request.uid != e.uid) return errno_error(err::eperm);
    if (request.gid && *request.gid != caller.gid) return errno_error(err::eperm);
  }
  if (mode) {
    const std::uint32_t old_bits = e.mode & 07777;
    const std::uint32_t new_bits = *mode & 07777;
    const std::uint32_t cleared = old_bits & ~new_bits;
    const bool only_clears_set_id = !request.uid && !request.gid && !request.size && old_bits != new_bits &&
                                    (old_bits ^ new_bits) == cleared && (cleared & ~(kSetUid | kSetGid)) == 0;
    if (only_clears_set_id) {
      if (!owner && time_change) return errno_error(err::eperm);
    } else if (!owner) {
      return errno_error(err::eperm);
    }
  }
  if (skip_time_and_size) return {};
  if (time_change) {
    const bool specific = (request.atime && !request.atime->now) || (request.mtime && !request.mtime->now);
    if (specific) {
      if (!owner) return errno_error(err::eperm);
    } else if (!owner && !has_write_permission(e, caller)) {
      return errno_error(err::eacces);
    }
  }
  if (request.size && !has_write_permission(e, caller)) return errno_error(err::eacces);
  return {};
}

AppliedTimes apply_owner_mode_times(const FuseDispatcher& d, const SetattrRequest& request,
                                    std::optional<std::uint32_t> mode, const InodeRef& inode, FileTime now,
                                    bool mode_and_owner) {
  const DefaultOwnership& defaults = *d.default_ownership;
  const CallerIdentity& caller = request.caller;
  if (mode_and_owner) {
    d.inode_table->set_mode_owner(request.ino, mode, request.uid, request.gid);
    if (mode && (*mode & kSetGid) && caller.uid != 0) {
      std::uint32_t group = defaults.gid;
      if (request.gid) {
        group = *request.gid;
      } else {
        std::shared_lock lock(inode->state_lock);
        group = inode->state.gid.value_or(defaults.gid);
      }
      if (caller.gid != group) {
        auto change = begin_attr_change(inode);
        if (change.state().mode) *change.state().mode &= ~kSetGid;
      }
    }
    if ((request.uid || request.gid) && caller.uid != 0) {
      auto change = begin_attr_change(inode);
      auto& state = change.state();
      if (!state.mode) state.mode = inode->is_dir() ? defaults.dir_mode : defaults.file_mode;
      *state.mode &= ~(kSetUid | kSetGid);
    }
  }
  AppliedTimes out;
  auto resolve = [&](const std::optional<TimeOrNow>& t) -> std::optional<FileTime> {
    if (!t) return std::nullopt;
    return t->now ? now : t->time;
  };
  out.atime = resolve(request.atime);
  out.mtime = resolve(request.mtime);
  if (!out.atime && !out.mtime) return out;
  d.inode_table->set_inode_times(request.ino, out.atime, out.mtime);
  d.handle_table->clear_inode_handles_flag(request.ino);
  out.changed = true;
  return out;
}

PosixMeta posix_attr_snapshot_with_request(const Inode& inode, std::optional<std::uint32_t> mode,
                                           std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                                           std::optional<FileTime> atime, std::optional<FileTime> mtime,
                                           FileTime ctime) {
  PosixMeta out;
  {
    std::shared_lock lock(inode.state_lock);
    const InodeState& s = inode.state;
    if (auto m = mode ? mode : s.mode) out.mode = (*m & 07777) | kind_type_bits(inode.kind());
    out.uid = uid ? uid : s.uid;
    out.gid = gid ? gid : s.gid;
    out.atime = atime ? atime : s.atime;
    out.mtime = mtime ? mtime : s.posix_mtime;
  }
  if (const std::uint32_t rdev = inode.rdev.load(); rdev != 0) out.rdev = rdev;
  out.ctime = ctime;
  return out;
}

bool is_unflushed_or_short_backed(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode,
                                  const std::optional<std::string>& etag) {
  auto no_writer = [&] { return !d.handle_table->inode_has_writer_handle(ino); };
  if (!etag) return no_writer();
  const auto [reached, committed] = write_generation_reached(inode);
  if (reached) {
    const std::uint64_t frontier = read_inode_state(inode).state().size_floor;
    if (frontier > committed) return no_writer();
  }
  return false;
}

}  // namespace qoz::fs
