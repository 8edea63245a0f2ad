// Create: a regular file made in a directory and opened in one step.
//
// Decisions, in order: admission (name length, read-only mount, an open slot, write and search
// permission on the parent, the path preparation with its rename-barrier wait); read-write in
// sequential mode is refused; a name that belongs to a live local inode is the existing-file path;
// a deferred create (compatible mode, fresh_create_mode "deferred", or
// "deferred_if_cached_absent" with the parent's cached names answering absent; never with O_EXCL,
// a tombstoned key or the root of an instance mount) makes no request at all: its random
// read-write stream creates the object at its first flush or release; otherwise the name is
// reserved on the service with a conditional empty put. A name found taken fails with EEXIST
// when the caller wants exclusivity (O_EXCL, or fail_if_exists, which the Windows surface always
// sets), else the existing object is probed and opened.
//
// Rollback: every failure after a new inode was registered takes it out of the table again (it
// must not stand for a name that was never made), and every failure after a reservation that
// returned an etag deletes the reserved empty object on the condition of that etag, so a failed
// create leaves nothing behind. The existing-file path writes nothing to the service.
//
// Locks, always in this order: the parent's shared namespace lock, the per-name create guard
// (shared with mkdir), the file's data_io lock (existing file opened for writing). Backend
// requests run under the first two.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/delete_checks.hpp"
#include "core/fs_error.hpp"
#include "core/handle_table/file_handle_table.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

struct CreateRequest {
  std::string name;
  std::uint64_t parent = 0;
  CallerIdentity caller;
  std::uint32_t mode = 0;  // permission bits (0o7777)
  std::int32_t flags = 0;  // open flags (open_flags)
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;  // (uid, gid) instead of the caller's
  UserMetaMap extra_metadata;  // stored on the object besides the POSIX keys (they overwrite)
  bool fail_if_exists = false;
};

// The entry carries one kernel reference, which the receiver gives back (forget); `fh` is open.
struct CreateReply {
  AttrSnapshot attr;
  std::string key;
  std::uint64_t ino = 0;
  std::uint64_t fh = 0;
};

boost::asio::awaitable<std::expected<CreateReply, FsError>> async_create(
    FuseDispatcher d, EntryOpHooks hooks, CreateRequest request,
    std::optional<HandleSlotReservation> reservation = std::nullopt);
// Synchronous entry for platform threads (driven on the native-client runtime).
std::expected<CreateReply, FsError> create(const FuseDispatcher& d, const EntryOpHooks& hooks, CreateRequest request);

}  // namespace qoz::fs
