// The core's Windows entry points that change reparse points: SetReparsePoint turns an open file,
// an open empty directory or a link into a symbolic link with a new target; DeleteReparsePoint
// turns a link back into an empty file or an empty directory (core/rename/windows_symlink.hpp
// does the conversion in the core's tables and on the service).
//
// Both run as scheduler requests of code 23 on the calling dispatcher thread. Order of the work:
// the mount must be writable and the handle the caller's own; the inode's gate is held to the
// end; a regular file is flushed and the inode's pending Windows attributes and times written
// first; then the conversion (an inode without cached metadata is STATUS_FILE_INVALID); then the new handle is entered in the open-handle registry and the old handle is
// closed (a failed close is logged ERROR "软链接转换后的旧句柄清理失败" and does not change the
// answer). On success the answer names the file's new inode and handle, which the callback puts
// into the file context; on failure the file context and its handle stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "app/surface/file_entries.hpp"

namespace qoz::app::surface {

// `target` absent: the link turns back into a file or directory.
std::expected<OpenResult, NTSTATUS> convert_reparse_point(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh,
                                                          std::optional<std::string> target);

// SetReparsePoint: the buffer is parsed (reparse_codec.hpp) and the file becomes a link.
std::expected<OpenResult, NTSTATUS> set_reparse_point_entry(WinFspFileSystem& core, std::uint64_t ino,
                                                            std::uint64_t fh, std::span<const std::byte> buffer);
// DeleteReparsePoint: the buffer must be exactly the 8-byte header of a symbolic link with no
// data (else STATUS_INVALID_PARAMETER) and the inode a link (else STATUS_NOT_A_REPARSE_POINT).
std::expected<OpenResult, NTSTATUS> delete_reparse_point_entry(WinFspFileSystem& core, std::uint64_t ino,
                                                               std::uint64_t fh, std::span<const std::byte> buffer);

}  // namespace qoz::app::surface
