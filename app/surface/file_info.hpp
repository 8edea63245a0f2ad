// File information as Windows receives it: the core's WindowsFileInfo (core/attrs/
// windows_file_info.hpp builds it from an inode and an attribute snapshot) and its copy into the
// host's FSP_FSCTL_FILE_INFO, HardLinks and EaSize always 0.
#pragma once

#include <cstdint>
#include <expected>

#include "base/clock.hpp"
#include "core/attrs/windows_file_info.hpp"
#include "platform/fsp/fsctl.hpp"

namespace qoz::app::surface {

using platform::fsp::NTSTATUS;
class WinFspFileSystem;

void copy_file_info(const fs::WindowsFileInfo& info, platform::fsp::FSP_FSCTL_FILE_INFO* out) noexcept;

// From the inode table's effective snapshot, on the calling thread without the scheduler.
// STATUS_INVALID_HANDLE when the table no longer holds the inode; STATUS_NOT_SUPPORTED for a kind
// Windows cannot show.
std::expected<fs::WindowsFileInfo, NTSTATUS> fill_file_info_for_inode(WinFspFileSystem& core, std::uint64_t ino);

// Whole 100 ns intervals since 1601, rounded toward the earlier time, clamped to the u64 range.
std::uint64_t filetime_from_system_time(base::SystemTime time) noexcept;

}  // namespace qoz::app::surface
