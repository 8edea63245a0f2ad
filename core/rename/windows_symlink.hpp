// Symbolic-link conversion: an open regular file, an open empty directory or a link becomes a
// symbolic link with a new target, or a link becomes an empty file or an empty directory again.
//
// The kind of a file decides its object key form (a directory's key ends in "/") and its body (a
// link's body is its target), so a conversion replaces the object: it puts the new object (under
// if-match on the old etag when the key stays, forbid-overwrite when the key form changes) and,
// when the key changed, deletes the old object; a failed delete takes the new object back
// (a failed take-back is logged ERROR "Windows 类型转换回滚失败") and the conversion fails with the
// delete's error. In the tables the file gets a new inode of the new kind under the same parent
// and name, and the caller's open handle is moved onto it: a lazy handle (no data stream, opened
// on first use by windows_lazy_open_transfer) is registered for the new inode with the old
// handle's open flags; the old inode is retired (unlinked, its writers revoked) and its handle is
// the caller's to close.
//
// What callers can rely on:
//   - convert_inode_kind runs on a platform thread; it takes the namespace write locks of the
//     parent and the inode (ascending order) for its whole work and drives every service call to
//     completion on the native-client runtime. The caller holds the inode's Windows gate and has
//     flushed the file and persisted its metadata before.
//   - Refusals are NTSTATUS values decided here or error numbers (WinRefusal); on any failure the
//     old inode, its handle and its object are as they were, and the prepared inode and handle
//     are removed again (LazyOpenGuard).
//   - Log target "qoz_fuse_lite::fuse_dispatcher::windows_api::symlink_ops".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/attrs/core_win_attributes.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/attrs/windows_file_info.hpp"
#include "core/dir/core_dir_services.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

inline constexpr std::string_view kSymlinkOpsTarget = "qoz_fuse_lite::fuse_dispatcher::windows_api::symlink_ops";

inline constexpr std::int32_t kStatusInvalidHandle = static_cast<std::int32_t>(0xC0000008U);
inline constexpr std::int32_t kStatusAccessDenied = static_cast<std::int32_t>(0xC0000022U);
inline constexpr std::int32_t kStatusSharingViolation = static_cast<std::int32_t>(0xC0000043U);
inline constexpr std::int32_t kStatusFileInvalid = static_cast<std::int32_t>(0xC0000098U);
inline constexpr std::int32_t kStatusDirectoryNotEmpty = static_cast<std::int32_t>(0xC0000101U);

// POSIX modes the converted objects store.
inline constexpr std::uint32_t kSymlinkObjectMode = 0120777;
inline constexpr std::uint32_t kDirectoryObjectMode = 040777;
inline constexpr std::uint32_t kFileObjectMode = 0100666;

struct ConversionPlan {
  std::string new_key;
  std::optional<std::string> target;  // absent: the link turns back into a file or directory
  InodeRef old_inode;
  std::uint64_t old_ino = 0;
  UserMetaMap meta;      // the new object's user metadata
  UserMetaMap old_meta;  // the old object's, to put it back where it must go first (below)
  std::uint8_t new_kind = kind::file;
};

// From the inode's cached user metadata (STATUS_FILE_INVALID without one): the new kind (a link
// with a target; without one a directory when the link stood for a directory, else a file), the
// POSIX keys of that kind, the link keys written or removed, the new key form.
std::expected<ConversionPlan, WinRefusal> build_conversion_plan(std::uint64_t ino, const InodeRef& inode,
                                                                std::optional<std::string> target);

// The new inode and its lazy handle while the conversion is under way. Dropped uncommitted it
// removes both again: the handle through the directory close of the core, the inode from the
// table (unless its registration is already done: it then holds the file's name).
class LazyOpenGuard {
 public:
  LazyOpenGuard(FuseDispatcher d, KindChanged registration, std::uint64_t fh, WindowsFileInfo info)
      : d_(std::move(d)), registration_(std::move(registration)), fh_(fh), info_(info) {}
  LazyOpenGuard(LazyOpenGuard&& other) noexcept;
  LazyOpenGuard& operator=(LazyOpenGuard&&) = delete;
  LazyOpenGuard(const LazyOpenGuard&) = delete;
  ~LazyOpenGuard();

  std::uint64_t ino() const noexcept { return registration_.ino; }
  std::uint64_t fh() const noexcept { return fh_; }
  const InodeRef& inode() const noexcept { return registration_.inode; }
  KindChanged& registration() noexcept { return registration_; }
  const WindowsFileInfo& info() const noexcept { return info_; }
  void set_info(const WindowsFileInfo& info) noexcept { info_ = info; }
  void commit() noexcept { committed_ = true; }

 private:
  FuseDispatcher d_;
  KindChanged registration_;
  std::uint64_t fh_ = 0;
  WindowsFileInfo info_;
  bool committed_ = false;
};

// The new inode (not yet named in its parent) with the plan's metadata and POSIX attributes, and
// a lazy handle on it carrying the open flags of handle `fh`.
std::expected<LazyOpenGuard, WinRefusal> prepare_lazy_open(const FuseDispatcher& d, const ConversionPlan& plan,
                                                           std::uint64_t fh);

// Puts the new object and, when the key changed, deletes the old one (with the take-back above).
// The directory service keeps one object per name whatever its kind, so there a change of key
// form deletes the old object first and puts the new one; a failed put puts the old object back
// (a failed put-back is logged as the take-back is). The new object's etag, when the service gave
// one.
std::expected<std::optional<std::string>, WinRefusal> convert_backend_object(const FuseDispatcher& d,
                                                                             const ConversionPlan& plan);

struct ConvertedInode {
  std::uint64_t ino = 0;
  std::uint64_t fh = 0;
  WindowsFileInfo info;
  bool is_dir = false;
};

// Makes the prepared inode and handle the file's own: attributes published, the parent's name
// moved to the new inode, the old inode retired and its writers revoked, the parent's listing
// and cached names dropped.
ConvertedInode commit_reparse_conversion(const FuseDispatcher& d, LazyOpenGuard& guard, const ConversionPlan& plan,
                                         const std::optional<std::string>& etag);

// The conversion under the namespace locks (see the header comment). `target` absent turns a link
// back into a file or directory.
std::expected<ConvertedInode, WinRefusal> convert_inode_kind(const FuseDispatcher& d, std::uint64_t ino,
                                                             std::uint64_t fh, std::optional<std::string> target);

// False when the inode is not in the table.
bool inode_is_symlink(const FuseDispatcher& d, std::uint64_t ino);

}  // namespace qoz::fs
