// Attribute helpers of the write-commit paths.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

// The size to keep after a write commit: the local size always wins; a differing size reported by
// the service is logged.
std::uint64_t reconcile_committed_size(std::uint64_t ino, std::uint64_t fh, std::string_view label,
                                       std::optional<std::int64_t> backend_size, const Inode& inode);

// A committed size the file system can report: file sizes are signed 64-bit at the surface, so a
// size above that range is EFBIG (the commit is not recorded).
std::expected<std::uint64_t, FsError> checked_committed_size(std::uint64_t size);

}  // namespace qoz::fs
