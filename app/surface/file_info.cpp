#include "app/surface/file_info.hpp"

#include <shared_mutex>

#include "app/surface/win_file_system.hpp"
#include "base/time.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;

void copy_file_info(const fs::WindowsFileInfo& info, fsp::FSP_FSCTL_FILE_INFO* out) noexcept {
  *out = fsp::FSP_FSCTL_FILE_INFO{};
  out->FileAttributes = info.file_attributes;
  out->ReparseTag = info.reparse_tag;
  out->AllocationSize = info.allocation_size;
  out->FileSize = info.file_size;
  out->CreationTime = info.creation_time;
  out->LastAccessTime = info.last_access_time;
  out->LastWriteTime = info.last_write_time;
  out->ChangeTime = info.change_time;
  out->IndexNumber = info.index_number;
}

std::expected<fs::WindowsFileInfo, NTSTATUS> fill_file_info_for_inode(WinFspFileSystem& core, std::uint64_t ino) {
  auto inode = core.dispatcher().inode_table->find_inode(ino);
  if (!inode) return std::unexpected(fsp::STATUS_INVALID_HANDLE);
  fs::AttrSnapshot snapshot;
  {
    std::shared_lock lock(inode->state_lock);
    snapshot = fs::effective_attr_snapshot(inode->state);
  }
  auto info = fs::windows_file_info(ino, *inode, snapshot, core.read_only());
  if (!info) return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
  return *info;
}

std::uint64_t filetime_from_system_time(base::SystemTime time) noexcept { return base::filetime_from_system(time); }

}  // namespace qoz::app::surface
