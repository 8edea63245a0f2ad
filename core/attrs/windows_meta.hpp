// What Windows knows of a file beyond its POSIX attributes, carried in the object's user metadata
// under "win-" keys: the storable attribute bits, the creation time, the exact access, write and
// change times (each with the anchor: the POSIX time it was written against; a reader shows the
// Windows time only while the POSIX time still equals the anchor), and the shape of a symbolic
// link made from Windows.
//
// Numeric values are read exactly as stored (no trimming): unsigned 64-bit decimal, one leading
// "+" allowed; anything else counts as absent. Writes touch only the keys of present fields.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/inode_table/records.hpp"

namespace qoz::fs {

// READONLY, HIDDEN, SYSTEM, ARCHIVE, TEMPORARY, NOT_CONTENT_INDEXED.
inline constexpr std::uint32_t kStorableWinAttributes = 0x2127;
// The storable bits plus DIRECTORY, NORMAL and REPARSE_POINT: what a create may ask for.
inline constexpr std::uint32_t kCreatableWinAttributes = 0x25b7;
inline constexpr std::uint32_t kFileAttributeArchive = 0x20;
inline constexpr std::int32_t kStatusNotSupported = static_cast<std::int32_t>(0xC00000BBU);

struct WindowsMetaUpdate {
  std::optional<FileTime> creation_time = std::nullopt;
  std::optional<FileTime> access_time = std::nullopt;
  std::optional<FileTime> write_time = std::nullopt;
  std::optional<FileTime> change_time = std::nullopt;
  std::optional<std::uint32_t> attributes = std::nullopt;
};

struct WindowsMeta {
  std::optional<FileTime> creation_time;
  std::optional<FileTime> change_time;
  std::optional<FileTime> change_anchor;
  std::optional<FileTime> access_time;
  std::optional<FileTime> access_anchor;
  std::optional<FileTime> write_time;
  std::optional<FileTime> write_anchor;
  std::uint32_t attributes = 0;
  bool link_directory = false;
  bool link_platform_windows = false;
  friend bool operator==(const WindowsMeta&, const WindowsMeta&) = default;
};

void encode_windows_meta(UserMetaMap& meta, const WindowsMetaUpdate& update, FileTime change_anchor);
WindowsMeta parse_windows_meta(const UserMetaMap& meta);
void encode_windows_link_meta(UserMetaMap& meta, bool directory_link);
void remove_windows_link_meta(UserMetaMap& meta);
// The Windows keys of a new object: its attributes and its creation time (now). Bits outside
// kCreatableWinAttributes: STATUS_NOT_SUPPORTED.
std::expected<UserMetaMap, std::int32_t> initial_windows_meta(std::uint32_t attributes);

}  // namespace qoz::fs
