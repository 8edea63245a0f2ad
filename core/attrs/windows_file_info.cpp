#include "core/attrs/windows_file_info.hpp"

#include <limits>
#include <shared_mutex>

#include "core/attrs/windows_meta.hpp"
#include "core/inode_table/inode_accessors.hpp"

namespace qoz::fs {
namespace {

constexpr std::uint32_t kReadonly = 0x1;
constexpr std::uint32_t kDirectory = 0x10;
constexpr std::uint32_t kNormal = 0x80;
constexpr std::uint32_t kReparsePoint = 0x400;

// The stored Windows time while its anchor still matches the POSIX time, else the POSIX time.
FileTime anchored(const std::optional<FileTime>& stored, const std::optional<FileTime>& anchor, FileTime posix) {
  return stored && anchor && *anchor == posix ? *stored : posix;
}

std::uint64_t allocation_of(std::uint64_t size) {
  const std::uint64_t units = size / 4096 + (size % 4096 != 0);
  return units >> 52 ? std::numeric_limits<std::uint64_t>::max() : units * 4096;
}

std::uint32_t attributes_of(std::uint8_t k, const WindowsMeta& stored, bool read_only) {
  std::uint32_t attributes = stored.attributes;
  if (k == kind::directory) attributes |= kDirectory;
  if (k == kind::symlink) attributes |= kReparsePoint | (stored.link_directory ? kDirectory : 0);
  if (read_only) attributes |= kReadonly;
  return attributes ? attributes : kNormal;
}

}  // namespace

std::optional<WindowsFileInfo> windows_file_info(std::uint64_t ino, const Inode& inode, const AttrSnapshot& attrs,
                                                 bool read_only) {
  const std::uint8_t k = inode.kind();
  if (k > kind::symlink) return std::nullopt;
  FileTime modified, accessed, changed;
  {
    std::shared_lock lock(inode.state_lock);
    modified = inode.state.posix_mtime.value_or(attrs.mtime);
    accessed = inode.state.atime ? *inode.state.atime : modified;
    changed = inode.state.ctime.value_or(attrs.mtime);
  }
  WindowsMeta stored;
  if (auto meta = cached_user_meta(inode)) stored = parse_windows_meta(*meta);

  WindowsFileInfo info;
  if (k != kind::symlink) {
    std::shared_lock lock(inode.state_lock);
    info.file_size = std::max(attrs.size, inode.state.size);
  }
  info.allocation_size = allocation_of(info.file_size);
  info.file_attributes = attributes_of(k, stored, read_only);
  info.reparse_tag = k == kind::symlink ? kIoReparseTagSymlink : 0;

  info.creation_time = stored.creation_time.value_or(kUnsetMtime);
  info.last_access_time = anchored(stored.access_time, stored.access_anchor, accessed);
  info.last_write_time = anchored(stored.write_time, stored.write_anchor, modified);
  info.change_time = anchored(stored.change_time, stored.change_anchor, changed);
  info.index_number = ino;
  return info;
}

}  // namespace qoz::fs
