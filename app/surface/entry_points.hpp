// The core's Windows entry points: each runs one operation of the core as a request of the
// file-system scheduler on the calling dispatcher thread (a request already running on the thread
// runs the operation inline, without a second permit) and answers a value or an NTSTATUS. Core
// errors are mapped only by errno_to_ntstatus; a submission refused because the scheduler stopped
// is STATUS_CANCELLED.
//
// Operation codes (fs_op.hpp) pick the queue: metadata work on the first, data work on the second.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "app/surface/status_map.hpp"
#include "app/surface/win_file_system.hpp"
#include "core/scheduler/fs_scheduler.hpp"

namespace qoz::app::surface {

inline constexpr std::string_view kWindowsApiTarget = "qoz_fuse_lite::fuse_dispatcher::windows_api";

// Open flags of the core's open and create calls (the C run-time's numbering).
inline constexpr std::int32_t kOpenWriteOnly = 1;
inline constexpr std::int32_t kOpenReadWrite = 2;
inline constexpr std::int32_t kOpenAppend = 8;
inline constexpr std::int32_t kOpenCreate = 0x100;
inline constexpr std::int32_t kOpenExclusive = 0x400;

// Runs `body` (returning std::expected<T, NTSTATUS>) as a scheduler request of `op`.
template <class T, class Body>
std::expected<T, NTSTATUS> run_scheduled(WinFspFileSystem& core, fs::FsOp op, Body&& body) {
  auto request = fs::SyncRequest::begin(core.dispatcher().scheduler, op);
  if (!request) return std::unexpected(errno_to_ntstatus(request.error()));
  return body();
}

struct VolumeSize {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};
// The volume's size from statfs. A failure is an error, never a volume of size 0.
std::expected<VolumeSize, NTSTATUS> win_get_volume_info(WinFspFileSystem& core);

// Flushes one handle; a symbolic link or a lazily opened handle has nothing to flush.
NTSTATUS win_flush(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh);
// Flushes every handle opened through Windows; the first failure of a handle still open after
// its flush is the answer.
NTSTATUS win_flush_volume(WinFspFileSystem& core);

// Ends a file handle (release) and forgets it in the open-handle registry. Directory handles are
// ended by the directory close of the core.
NTSTATUS win_close_file(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh);

// The reparse data of a symbolic link: STATUS_OBJECT_NAME_NOT_FOUND for a missing inode,
// STATUS_NOT_A_REPARSE_POINT for another kind.
std::expected<std::vector<std::byte>, NTSTATUS> get_reparse_point_entry(WinFspFileSystem& core, std::uint64_t ino);
// The reparse data of the symbolic link at `path`, found and read in one step of the core while
// the lookup holds its inode.
std::expected<std::vector<std::byte>, NTSTATUS> win_reparse_point_by_name(WinFspFileSystem& core,
                                                                          std::u16string_view path);

}  // namespace qoz::app::surface
