// The core's Windows entry points that change files: size changes and Overwrite (under the inode's
// gate), Rename, Create of files and directories, the security change, and the information of one
// directory entry by name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/surface/file_entries.hpp"

namespace qoz::app::surface {

std::expected<fs::WindowsFileInfo, NTSTATUS> win_set_allocation_size(WinFspFileSystem& core, std::uint64_t ino,
                                                                     std::uint64_t fh, std::uint64_t size);
std::expected<fs::WindowsFileInfo, NTSTATUS> win_set_file_size(WinFspFileSystem& core, std::uint64_t ino,
                                                               std::uint64_t fh, std::uint64_t size);
std::expected<fs::WindowsFileInfo, NTSTATUS> win_overwrite(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh,
                                                           std::uint32_t attributes, bool replace_attributes);

NTSTATUS win_rename(WinFspFileSystem& core, std::u16string_view old_path, std::u16string_view new_path,
                    bool replace_if_exists);

struct CreateRequest {
  std::uint32_t attributes = 0;
  PosixIdentity identity;
  bool read = false;
  bool write = false;
  bool append = false;
  bool exclusive = false;
};
std::expected<OpenResult, NTSTATUS> win_create_file(WinFspFileSystem& core, std::u16string_view path,
                                                    const CreateRequest& request);
std::expected<OpenResult, NTSTATUS> win_create_directory(WinFspFileSystem& core, std::u16string_view path,
                                                         const CreateRequest& request);

// "." and ".." answer the directory and its parent.
std::expected<fs::WindowsFileInfo, NTSTATUS> get_dir_info_by_name_entry(WinFspFileSystem& core, std::uint64_t dir,
                                                                        std::u16string_view name);

// Checks the handle, merges the descriptor into the file's identity and stores the change (the
// set-id and sticky bits and the type stay); nothing stored when nothing changes.
NTSTATUS windows_set_security(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh,
                              std::uint32_t security_information, const void* descriptor);

}  // namespace qoz::app::surface
