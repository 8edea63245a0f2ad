// The core's side of the Windows requests about attributes and identity that are not POSIX
// operations of their own: GetDirInfoByName (one lookup of a name, answered as file information)
// and the owner, group and mode from which GetSecurity builds a security descriptor.
//
// Refusals are either an error number, which the request surface converts to an NTSTATUS as it
// does for every core error, or an NTSTATUS decided here.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/sync/failed_commit_recovery.hpp"
#include "core/attrs/windows_file_info.hpp"
#include "core/attrs/windows_meta.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

using WinRefusal = std::variant<FsError, std::int32_t>;

inline constexpr std::int32_t kStatusInvalidParameter = static_cast<std::int32_t>(0xC000000DU);
inline constexpr std::int32_t kStatusUnexpectedIoError = static_cast<std::int32_t>(0xC00000E9U);
inline constexpr std::int32_t kStatusObjectNameNotFound = static_cast<std::int32_t>(0xC0000034U);

// GetDirInfoByName: the child's file information; the lookup's kernel reference is given back
// whatever the outcome.
std::expected<WindowsFileInfo, WinRefusal> dir_info_lookup(const FuseDispatcher& d, std::uint64_t dir,
                                                           const std::string& name);

struct PosixIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const PosixIdentity&, const PosixIdentity&) = default;
};

// Owner, group and mode (type bits with the permission bits) of a file, folder or link; values the
// object does not store take the mount's defaults. Other kinds: STATUS_NOT_SUPPORTED; an owner or
// group of 0xFFFFFFFF: STATUS_INVALID_PARAMETER.
std::expected<PosixIdentity, std::int32_t> inode_posix_identity(const FuseDispatcher& d, const Inode& inode);

struct SecurityChange {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // type bits and permission bits
};

// The inode has no object of its own: changes stay in its cached metadata.
bool is_local_only_inode(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode);

// The inode's user metadata, loaded from its object when the cache does not hold it yet.
std::expected<UserMetaMap, FsError> load_inode_user_meta(const FuseDispatcher& d, std::uint64_t ino,
                                                         const InodeRef& inode);

// SetBasicInfo (and Overwrite's reset): the file information after the change.
std::expected<WindowsFileInfo, WinRefusal> apply_basic_info(const FuseDispatcher& d, std::uint64_t ino,
                                                            WindowsMetaUpdate update);
// The metadata part of apply_basic_info; `now` as a FILETIME.
std::expected<void, WinRefusal> update_windows_basic_meta(const FuseDispatcher& d, const InodeRef& inode,
                                                          std::uint64_t ino, const std::string& key,
                                                          const WindowsMetaUpdate& update, FileTime now,
                                                          bool local_only);

// Before a security change or a link conversion: the inode's pending Windows attribute and time
// changes are written to its object (nothing for an inode whose changes stay local); `label` names
// the caller in the persist's log lines.
std::expected<void, WinRefusal> persist_pending_windows_meta(const FuseDispatcher& d, std::uint64_t ino,
                                                             const Inode& inode, std::string_view label);

// SetSecurity's new owner, group and mode; `key` as the request read it.
std::expected<void, WinRefusal> apply_security_change(const FuseDispatcher& d, const InodeRef& inode,
                                                      std::uint64_t ino, const std::string& key,
                                                      SecurityChange change, bool local_only);

// The owner, group and mode a security descriptor asks for, merged into the current ones; or the
// status that refuses the descriptor.
using SecurityMerge = std::function<std::expected<PosixIdentity, std::int32_t>(const PosixIdentity& current)>;

// SetSecurity once the caller has checked the handle, holds the inode's Windows gate and has read
// its file information. In this order: the inode (none: STATUS_OBJECT_NAME_NOT_FOUND); its
// pending Windows changes written to its object; its key under the namespace_read lock (none:
// STATUS_OBJECT_NAME_NOT_FOUND); a file whose name was retired after its first commit failed is
// STATUS_UNEXPECTED_IO_ERROR; its current identity through `merge`. A merged owner or group of
// 0xFFFFFFFF or a mode beyond 16 bits is STATUS_INVALID_PARAMETER. The type bits stay whatever
// the merge says; the mode bits below them are the merge's. An identity that changes nothing is success
// with nothing written; a change is stored under the data_io lock as one local change, on the
// inode alone where no object carries it (is_local_only_inode), else on the object first.
std::expected<void, WinRefusal> set_inode_security(const FuseDispatcher& d, std::uint64_t ino,
                                                   const SecurityMerge& merge);

}  // namespace qoz::fs
