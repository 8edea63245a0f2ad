// The one place where the core's error values become the NTSTATUS a Windows request answers.
//
// The core fails with an FsError: an error number in the Windows C run-time numbering (ESTALE is
// 116), or an internal text. Numbers outside the table below, internal errors and anything out of
// range become STATUS_UNEXPECTED_IO_ERROR; the text of an internal error is not carried along
// (callers that want it log it first).
#pragma once

#include <cstdint>
#include <expected>

#include "core/fs_error.hpp"
#include "platform/fsp/ntstatus.hpp"

namespace qoz::app::surface {

using platform::fsp::NTSTATUS;

NTSTATUS errno_to_ntstatus(const fs::FsError& error) noexcept;
// The same for an error the caller hands over.
NTSTATUS status_from_fs_error(fs::FsError error) noexcept;
// The status of a bare error number (as errno_to_ntstatus maps it).
NTSTATUS status_from_errno(std::int32_t number) noexcept;

// Failure kinds of the core's directory-prefix check.
enum class DirectoryCheckKind : std::uint8_t {
  gone = 1,          // the inode is no longer in the table
  not_directory = 2,
  deleted = 3,       // the directory carries an unlink mark
};
// gone → STATUS_FILE_INVALID, not_directory → STATUS_NOT_A_DIRECTORY, deleted →
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS directory_check_status(DirectoryCheckKind kind) noexcept;
// The kind of an inode-table failure of the prefix check (Stale, NotDirectory, NotFound); other
// failures map through their error number.
NTSTATUS directory_check_status(fs::InodeError error) noexcept;

// A call that answers a status either way: its value, or its error.
inline NTSTATUS status_or_success(const std::expected<NTSTATUS, NTSTATUS>& result) noexcept {
  return result ? *result : result.error();
}

}  // namespace qoz::app::surface
