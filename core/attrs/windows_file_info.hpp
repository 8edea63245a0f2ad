// The file information every Windows answer carries, derived from an inode: attributes and
// reparse tag from its kind and the stored Windows attribute bits, sizes from the attribute
// snapshot and the inode's local size, times from the POSIX times and the anchored Windows times
// of the object's metadata (windows_meta.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include "core/inode_table/records.hpp"

namespace qoz::fs {

inline constexpr std::uint32_t kIoReparseTagSymlink = 0xA000000C;

struct WindowsFileInfo {
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;
  std::uint64_t allocation_size = 0;
  std::uint64_t file_size = 0;
  FileTime creation_time = 0;
  FileTime last_access_time = 0;
  FileTime last_write_time = 0;
  FileTime change_time = 0;
  std::uint64_t index_number = 0;
  friend bool operator==(const WindowsFileInfo&, const WindowsFileInfo&) = default;
};

// Nothing for kinds Windows cannot show (FIFOs, devices, sockets).
std::optional<WindowsFileInfo> windows_file_info(std::uint64_t ino, const Inode& inode, const AttrSnapshot& attrs,
                                                 bool read_only);

}  // namespace qoz::fs
