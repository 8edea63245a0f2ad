// The core's Windows entry points for file information, security identities, open and close,
// and the deletion checks: each runs as a scheduler request on the calling dispatcher thread
// (entry_points.hpp) and answers a record or an NTSTATUS.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "app/surface/core_calls.hpp"
#include "app/surface/security_identity.hpp"
#include "app/surface/win_file_system.hpp"
#include "core/handle_table/file_handle_table.hpp"

namespace qoz::app::surface {

using platform::fsp::NTSTATUS;

// Registers a handle without a data stream or listing (the handle table's placeholder, resource
// kind 4 of the surface's form) for `ino` with the admission `slot` its caller obtained, holding
// the inode's open pin; `access_word` is the handle's open flags. STATUS_OBJECT_NAME_NOT_FOUND,
// with the slot given back, when the inode is gone or refuses the pin. A data operation turns the
// handle into a real open on first use (CoreCalls::lazy_open_transfer).
std::expected<std::uint64_t, NTSTATUS> register_lazy_handle(WinFspFileSystem& core, std::uint64_t ino,
                                                            fs::HandleSlotReservation slot,
                                                            std::int32_t access_word = 0);

// The file information of an answer; STATUS_NOT_SUPPORTED for a kind Windows cannot show,
// STATUS_OBJECT_NAME_NOT_FOUND when the inode vanished.
std::expected<fs::WindowsFileInfo, NTSTATUS> file_info_of(WinFspFileSystem& core, const ResolvedInode& resolved);

std::expected<fs::WindowsFileInfo, NTSTATUS> win_get_file_info(WinFspFileSystem& core, std::uint64_t ino);
std::expected<fs::WindowsFileInfo, NTSTATUS> win_parent_file_info(WinFspFileSystem& core, std::uint64_t ino);
std::expected<fs::WindowsFileInfo, NTSTATUS> win_file_info_by_path(WinFspFileSystem& core, std::u16string_view path);

// uid, gid and mode of an inode (the core's identity of it) as the security descriptors use them.
std::expected<PosixIdentity, NTSTATUS> inode_posix_identity(WinFspFileSystem& core, const fs::Inode& inode);
std::expected<std::pair<fs::WindowsFileInfo, PosixIdentity>, NTSTATUS> get_security_by_name_entry(
    WinFspFileSystem& core, std::u16string_view path);
std::expected<PosixIdentity, NTSTATUS> get_security_entry(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh);

struct OpenResult {
  std::uint64_t ino = 0;
  std::uint64_t fh = 0;
  fs::WindowsFileInfo info;
  bool is_dir = false;
};
enum class DirectoryOption : std::uint8_t { either = 0, must_be_file = 1, must_be_directory = 2 };
std::expected<OpenResult, NTSTATUS> win_open(WinFspFileSystem& core, std::u16string_view path, bool read, bool write,
                                             bool append, DirectoryOption option);
// Ends a handle opened through Windows (release or releasedir) and forgets it in the registry.
NTSTATUS win_close(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh, bool is_dir);

// Checks the handle and the change (attributes within 0x25B7), then applies it under the inode's
// gate. Nothing to change: the current information.
std::expected<fs::WindowsFileInfo, NTSTATUS> win_set_basic_info(WinFspFileSystem& core, std::uint64_t ino,
                                                                std::uint64_t fh, const BasicInfoChange& change);

NTSTATUS win_can_delete(WinFspFileSystem& core, std::uint64_t ino, bool is_dir);
// Deletes the entry `path` names at Cleanup; only while it still is the inode the handle opened.
NTSTATUS win_cleanup_delete(WinFspFileSystem& core, std::u16string_view path, std::uint64_t ino, bool is_dir);

}  // namespace qoz::app::surface
