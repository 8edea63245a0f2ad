// Asynchronous ReadDirectory. Each open directory handle keeps a snapshot of the directory's
// entries ("." and ".." included), sorted by the bytes of their UTF-8 names: a request without a
// marker takes a new one, a request with a marker continues in the handle's snapshot (taking one
// when there is none). Entries strictly after the marker are resolved to their current file
// information one by one, in order, and written until the buffer is full (no end mark then) or the
// listing ends (end mark). Entries that no longer resolve, and names that no record can carry (too
// long, not valid UTF-8), are left out, the latter with a warning; any other failure ends the
// whole request with its status and 0 bytes. The pattern is not applied here.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/surface/callback_context.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::app::surface {

struct DirSnapshotEntry {
  std::string name;               // as written to Windows; the sort key
  fs::ListingSnapshotEntry entry;  // what the core resolves; unused for "." and ".."
};

struct DirSnapshot {
  std::vector<DirSnapshotEntry> entries;
};

// Unsigned byte order of UTF-8 names; a prefix sorts first.
std::strong_ordering compare_names(std::string_view a, std::string_view b) noexcept;

// The longest name a directory record can carry (its 16-bit size field).
inline constexpr std::size_t kMaxDirInfoNameUnits = 32715;
enum class AddDirInfo : std::uint8_t { added, full };
// Appends one record to the buffer; STATUS_NAME_TOO_LONG for a name beyond the record's size.
std::expected<AddDirInfo, NTSTATUS> add_dir_info(std::string_view name, const fs::WindowsFileInfo& info, void* buffer,
                                                 std::uint32_t length, std::uint32_t* bytes_transferred);

NTSTATUS submit_async_read_directory(platform::fsp::FSP_FILE_SYSTEM* file_system, void* file_context,
                                     const char16_t* marker, void* buffer, std::uint32_t length,
                                     std::uint32_t* bytes_transferred);

}  // namespace qoz::app::surface
