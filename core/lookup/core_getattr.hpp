// getattr: the attributes of one inode, served from the inode table while they are fresh and
// refreshed from the service otherwise.
//
// Only time-limited inodes age (directories, unlinked or detached inodes, and inodes whose content
// is settled on the service); a file created here and not yet uploaded is served as it is. A stale
// inode is refreshed under its shared namespace lock and its metadata mutex, and its age is
// tested again under both, so concurrent getattrs of one stale inode send one query. The service's
// view never overwrites a local change that overlapped the query. A 404 for an inode that carries
// a published attribute record is an eventual-consistency miss (its attributes are served); any
// other 404 is ENOENT, without marking the inode unlinked. A failed query serves the attributes
// from before it.
#pragma once

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "core/attrs/core_win_attributes.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

struct GetattrReply {
  AttrSnapshot attr;
  std::uint64_t ino = 0;
  InodeRef inode;       // null only for a root the table does not hold (synthesised attributes)
  bool orphan = false;  // an unlinked inode still referenced
  std::uint8_t kind = kind::file;
};

boost::asio::awaitable<std::expected<GetattrReply, FsError>> async_getattr(FuseDispatcher d, std::uint64_t ino);
// The asynchronous form for Windows requests answered inside a task (ReadDirectory, GetFileInfo of
// an asynchronous request): the file information, the error for the surface to convert, or
// STATUS_OBJECT_NAME_NOT_FOUND for a root the table does not hold, STATUS_NOT_SUPPORTED for a kind
// Windows cannot show.
boost::asio::awaitable<std::expected<WindowsFileInfo, WinRefusal>> async_getattr_info(FuseDispatcher d,
                                                                                     std::uint64_t ino);
// Drives async_getattr on the native-client runtime from a platform thread.
std::expected<GetattrReply, FsError> getattr(const FuseDispatcher& d, std::uint64_t ino);

}  // namespace qoz::fs
