// readlink: the target of a symbolic link.
//
// A link is an object whose content is the target text. The first read caches the target in the
// inode (Inode::symlink_target, under its own lock, never held across a request); later reads
// answer from there. While the object is read the inode's namespace_read lock is held, so a
// rename of the link waits for the read.
//
// The read is bounded: a link object larger than kSymlinkTargetMax (the host's PATH_MAX) is refused
// with ENAMETOOLONG after reading at most that many bytes. A failed read never touches the cache.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/nc_bridge.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;

inline constexpr std::uint64_t kSymlinkTargetMax = 4096;

// The link object's content as a target: UTF-8, trimmed of Unicode white space at both ends.
// Errors: ENAMETOOLONG for an object above the bound; the internal errors "Failed to read symlink
// target: {}" and "Symlink target is not valid UTF-8: {}".
boost::asio::awaitable<std::expected<std::string, FsError>> read_symlink_target(std::shared_ptr<bridge::NCBridge> bridge,
                                                                              std::string key);

boost::asio::awaitable<std::expected<std::string, FsError>> async_readlink(FuseDispatcher d, std::uint64_t ino);
// Drives async_readlink on the native-client runtime from a platform thread.
std::expected<std::string, FsError> readlink(const FuseDispatcher& d, std::uint64_t ino);

}  // namespace qoz::fs
