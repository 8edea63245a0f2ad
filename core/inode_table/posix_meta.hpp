// POSIX attributes carried as object user metadata: "mode", "uid", "gid", "rdev" as integers
// (decimal, octal with a leading "0", hexadecimal after "0x") and "atime", "mtime", "ctime" as
// Unix seconds with an optional ".<nanoseconds>" (the digits are a whole number of nanoseconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct PosixMeta {
  std::optional<std::uint32_t> mode = std::nullopt;
  std::optional<std::uint32_t> uid = std::nullopt;
  std::optional<std::uint32_t> gid = std::nullopt;
  std::optional<std::uint32_t> rdev = std::nullopt;
  std::optional<FileTime> atime = std::nullopt;
  std::optional<FileTime> mtime = std::nullopt;
  std::optional<FileTime> ctime = std::nullopt;
};

struct ParsedTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const ParsedTime&, const ParsedTime&) = default;
};

std::optional<std::uint32_t> parse_meta_int(std::string_view text);
std::optional<ParsedTime> parse_meta_timestamp(std::string_view text);
// The FILETIME of a parsed time; nothing when it does not fit a signed 64-bit count.
std::optional<FileTime> filetime_from_parsed(const ParsedTime& time);
// Decodes the POSIX keys of a metadata map, with the fallbacks "permissions", "owner", "group"
// and "goog-reserved-file-mtime" for a missing "mode", "uid", "gid" and "mtime".
PosixMeta parse_posix_meta(const UserMetaMap& meta);

// Writes the present fields in their canonical forms (decimal integers; times as Unix seconds,
// with "." and nine nanosecond digits when not whole, and 0 before 1970), adding or replacing
// those keys and leaving every other key, aliases included, alone. Decoding reads them back.
void encode_posix_meta(const PosixMeta& meta, UserMetaMap& out);

// The inode's POSIX attributes as they are written to its object: the stored permission bits with
// the type bits of the inode's kind (the stored type bits are never used), rdev when not 0.
PosixMeta posix_attr_snapshot(const Inode& inode);
// The same from a state the caller holds locked.
PosixMeta posix_attr_snapshot_locked(const Inode& inode, const InodeState& state);
// A new map holding only the record's keys.
UserMetaMap posix_meta_map(const PosixMeta& meta);

// Copies the present values into a state locked for writing inside the caller's local change,
// unless the attribute hold is active.
void apply_posix_meta_to_attrs(const PosixMeta& meta, Inode& inode, InodeState& state);
// Copies the present values inside a local change of its own; the hold is not consulted.
void apply_posix_meta_to_inode(const PosixMeta& meta, const InodeRef& inode);

// Drains a listing batch (a queue of entries with a `key`) from the front: the next file entry,
// or none once the batch is exhausted. Folder entries (a key ending in "/") met on the way are
// taken out and dropped.
template <typename Batch>
std::optional<typename Batch::value_type> next_file_entry(Batch& batch) {
  while (!batch.empty()) {
    typename Batch::value_type entry = std::move(batch.front());
    batch.pop_front();
    if (!entry.key.ends_with('/')) return entry;
  }
  return std::nullopt;
}

}  // namespace qoz::fs
