// Attribute helpers of the write-commit paths.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <chrono>
#include <variant>

#include "core/fs_error.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

class DirectoryNamesCache;

// What getattr may serve: fresh (served as is) or stale (refresh first; may still be served).
struct GetattrSnapshot {
  bool fresh = true;
  AttrSnapshot attrs;
  InodeRef inode;  // null for a synthesised root
  bool is_dir = false;
  bool served_under_unlink_mark = false;
};

// The snapshot getattr answers from. `fixed_namespace`: false on a directory-service instance
// mount, whose root holds only space directories.
std::expected<GetattrSnapshot, FsError> getattr_snapshot(InodeTable& table, std::uint64_t ino,
                                                         std::chrono::nanoseconds attr_ttl, bool fixed_namespace);
// Whether the attributes are still within the TTL; a file whose content is not settled on the
// service always is.
bool attr_within_ttl(const Inode& inode, Instant refreshed, std::chrono::nanoseconds ttl);

// The inode's effective attributes, read under its state lock.
AttrSnapshot effective_of(const Inode& inode);

// The size to keep after a write commit: the local size always wins; a differing size reported by
// the service is logged.
std::uint64_t reconcile_committed_size(std::uint64_t ino, std::uint64_t fh, std::string_view label,
                                       std::optional<std::int64_t> backend_size, const Inode& inode);

// Before an unlink: what the inode knows of its object, recorded as the condition of the object's
// delete. 0: never published (no condition); 1: published with a known etag (that etag is the
// condition); 2: published but no etag known (no condition; the caller asks the service).
std::uint8_t unlink_attr_snapshot(Inode& inode);

// After a random-write object was materialised on the service: the inode takes its size, etag,
// CRC-64 and modification time, and, when the inode had published nothing yet, its parent's
// cached names are dropped (the listing gains an object). A negative size is refused unapplied.
std::expected<void, FsError> register_materialized_object(const InodeRef& inode, DirectoryNamesCache& names,
                                                          const std::optional<std::string>& etag, std::int64_t size,
                                                          std::optional<std::uint64_t> crc64, FileTime mtime);

// A committed size the file system can report: file sizes are signed 64-bit at the surface, so a
// size above that range is EFBIG (the commit is not recorded).
std::expected<std::uint64_t, FsError> checked_committed_size(std::uint64_t size);

}  // namespace qoz::fs
