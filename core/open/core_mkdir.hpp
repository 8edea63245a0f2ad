// Mkdir: a new directory as a marker object on the service (an empty object whose key is the
// directory's key followed by "/", carrying the POSIX attributes and the caller's extra keys as
// user metadata), then the directory inode in the table with an empty, complete cached name set.
//
// The marker is put with the conditional reservation (forbid-overwrite, or if-match on the object
// a deferred delete would remove), so an existing directory or file of that key is never
// overwritten; a marker found taken is EEXIST. A mkdir that fails after its marker was stored
// removes the marker again (on the condition of its etag), so a failed mkdir leaves nothing behind.
//
// Locks: the parent's shared namespace lock (path preparation, which also waits out rename
// barriers), then the per-name create guard shared with create; the marker put is awaited under
// both. Nothing else is held across an await.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/delete_checks.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

struct MkdirRequest {
  std::string name;
  std::uint64_t parent = 0;
  CallerIdentity caller;
  std::uint32_t mode = 0;  // permission bits (0o7777), no file-type bits
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;  // (uid, gid) instead of the caller's
  UserMetaMap extra_metadata;  // stored on the marker besides the POSIX keys (they overwrite)
};

struct MkdirReply {
  AttrSnapshot attr;
  std::uint64_t ino = 0;
};

// The reply's inode carries one kernel reference, which the receiver gives back (forget).
boost::asio::awaitable<std::expected<MkdirReply, FsError>> async_mkdir(FuseDispatcher d, EntryOpHooks hooks,
                                                                       MkdirRequest request);
// Synchronous entry for platform threads (driven on the native-client runtime).
std::expected<MkdirReply, FsError> mkdir(const FuseDispatcher& d, const EntryOpHooks& hooks, MkdirRequest request);

}  // namespace qoz::fs
