// setattr: size, mode, owner and times of an inode, and the Windows set_size entry.
//
// Order of one request: the handle check; target resolution (inode, read-only mount, mode
// adjustment to the inode's kind, permission rules); one time stamp (`now`) used for every time
// the request writes; the size step (only with a size); the attribute step (mode, owner, times,
// change time and the persist of the POSIX attributes into the object's user metadata).
//
// Locks: the size step holds the inode's namespace_read and data_io locks; the attribute step
// takes them again, then the inode's metadata mutex. The two sets are never held together, and a
// handle named by the request is looked up again after each acquisition (a handle closed between
// the steps fails the request with EBADF after the size change was made).
//
// What callers can rely on:
// - A size change is either in force on the object (or staged in the writer's stream that will
//   commit it), kept local only where the object does not hold the file's content yet, or
//   refused; a size change that did not reach where it must is an error, never a success.
// - A failed size step changes nothing else. A failed persist of mode, owner or times puts them
//   back as they were and expires the attribute cache; the size change, made first, stays.
// - A read-only mount refuses every setattr with EROFS.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/access_checks.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// Single-object limit of the service (5 TiB): a larger size is EFBIG.
inline constexpr std::uint64_t kMaxObjectSize = 5497558138880ULL;

// A time to set: "now" (the request's time stamp) or a given FILETIME.
struct TimeOrNow {
  bool now = false;
  FileTime time = 0;
  static TimeOrNow current() { return TimeOrNow{true, 0}; }
  static TimeOrNow at(FileTime t) { return TimeOrNow{false, t}; }
};

struct SetattrRequest {
  std::uint64_t ino = 0;
  std::optional<std::uint64_t> size = std::nullopt;
  std::optional<std::uint64_t> fh = std::nullopt;
  std::optional<std::uint32_t> mode = std::nullopt;
  std::optional<std::uint32_t> uid = std::nullopt;
  std::optional<std::uint32_t> gid = std::nullopt;
  std::optional<TimeOrNow> atime = std::nullopt;
  std::optional<TimeOrNow> mtime = std::nullopt;
  // Treat the request as a metadata change even without mode, uid or gid.
  bool meta_change_requested = false;
  CallerIdentity caller = CallerIdentity{};
};

struct SetattrReply {
  AttrSnapshot attrs;  // the inode's effective attributes after the change
  InodeRef inode;
};

boost::asio::awaitable<std::expected<SetattrReply, FsError>> async_setattr(FuseDispatcher d, SetattrRequest request);
// Synchronous entries for platform threads (driven on the native-client runtime).
std::expected<SetattrReply, FsError> setattr(const FuseDispatcher& d, SetattrRequest request);
// The size change of the Windows SetFileSize and Overwrite operations: through the handle, as uid 0.
std::expected<SetattrReply, FsError> set_size(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh,
                                              std::uint64_t new_size);

// --- Permission rules and application (core_setattr_rules.cpp) -----------------------------------
// EPERM or EACCES when the caller may not make the change; `skip_time_and_size` drops the time
// and size rules (a request through a handle, or on an unlinked file).
std::expected<void, FsError> setattr_permission_check(const DefaultOwnership& defaults, const SetattrRequest& request,
                                                      std::optional<std::uint32_t> mode, const Inode& inode,
                                                      bool skip_time_and_size);
struct AppliedTimes {
  std::optional<FileTime> atime;
  std::optional<FileTime> mtime;
  bool changed = false;
};
// Sets mode and owner (when `mode_and_owner`), clearing the set-id bits the POSIX rules clear for
// a caller other than root, and the times; clears the handles' pending time stamp when a time was
// set.
AppliedTimes apply_owner_mode_times(const FuseDispatcher& d, const SetattrRequest& request,
                                    std::optional<std::uint32_t> mode, const InodeRef& inode, FileTime now,
                                    bool mode_and_owner);
// The inode's POSIX record with the request's values first and `ctime` as the change time.
PosixMeta posix_attr_snapshot_with_request(const Inode& inode, std::optional<std::uint32_t> mode,
                                           std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                                           std::optional<FileTime> atime, std::optional<FileTime> mtime,
                                           FileTime ctime);
// Whether a size change may stay local: no writer handle is open and the object does not hold the
// file's content (no etag, or the committed object is shorter than the local size).
bool is_unflushed_or_short_backed(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode,
                                  const std::optional<std::string>& etag);

}  // namespace qoz::fs
