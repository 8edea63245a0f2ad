// Open: an existing, resolved inode becomes an open file handle with the stream its access mode
// and the mount's write mode call for.
//
//   access       compatible_mode   stream
//   write        on                the inode's random read-write stream (a session on its write
//                                  entity; every writer of the file shares it)
//   write-only   off               a sequential write stream of its own (one writer per file)
//   read-only    either            a read stream, or a reader session on the inode's active write
//                                  entity so that unflushed writes are seen (only while the native
//                                  client still keeps that entity's stream for the file: a stream
//                                  it gave up is rejected, stopped and aborted by its last release)
//   read-write   off               refused (EOPNOTSUPP)
//
// Order of refusals: admission (EINTR, EMFILE, ENOMEM), read-only mount, O_TRUNC without write,
// read-write in sequential mode, the stable inode (renamed away: ESTALE), search permission on
// the parent and the file's own permission bits (callers other than uid 0; an inode without a
// stored mode is checked with the configured file_mode, never as 0777), directory (EISDIR), the
// single-writer rule (EBUSY, tested before and again under the inode's data_io lock).
//
// Locks: the inode's shared namespace lock for the whole open; writers add the inode's data_io
// lock from the second single-writer test on. Every failure gives back what was taken: the slot
// reservation, the stream (closed or aborted), the handle (removed when the pin fails).
//
// The stream openers (shared with create) live in core_open_streams.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/delete_checks.hpp"
#include "core/fs_error.hpp"
#include "core/handle_table/file_handle_table.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// Open flags in the Windows C run-time numbering.
namespace open_flags {
inline constexpr std::int32_t access_mode = 3;
inline constexpr std::int32_t rdonly = 0;
inline constexpr std::int32_t wronly = 1;
inline constexpr std::int32_t rdwr = 2;
inline constexpr std::int32_t append = 0x8;
inline constexpr std::int32_t create = 0x100;
inline constexpr std::int32_t truncate = 0x200;
inline constexpr std::int32_t exclusive = 0x400;
}  // namespace open_flags

struct OpenRequest {
  std::uint64_t ino = 0;
  std::int32_t flags = 0;  // stored whole in the handle
  bool readable = true;
  bool writable = false;
};

// What the stream openers are given (taken under the locks of open or create).
struct OpenAttrs {
  AttrSnapshot snapshot;
  std::string key;
  std::uint64_t ino = 0;
  bool truncate = false;
  bool append = false;
  // A file this create has just registered: with no version to start from (a deferred create), its
  // stream starts as a new object without asking the service, and its commit never overwrites an
  // object stored under the name meanwhile. Any other file of size 0 without a known version is
  // not opened for random writes blind (another client may have filled it since): the open
  // answers EAGAIN.
  bool created = false;
};

enum class StreamChoice : std::uint8_t { read, sequential, random };

// The stream a new handle of `inode` gets (see the table above). Errors are the openers' own,
// logged by them.
boost::asio::awaitable<std::expected<HandleResource, FsError>> open_handle_stream(const FuseDispatcher& d,
                                                                                 const OpenAttrs& attrs,
                                                                                 InodeRef inode, StreamChoice choice);

// Ends the resource of a record that was removed before the handle was handed out: readers are
// closed, a sequential stream aborted, a session released (its entity aborted only when this was
// its last session). Failures only logged.
boost::asio::awaitable<void> discard_open_resources(FuseDispatcher d, HandleRecordRef record, std::uint64_t ino,
                                                    std::uint64_t fh);

// The inode's stored user metadata with its current POSIX attributes written in.
UserMetaMap object_user_meta_for(const FuseDispatcher& d, const Inode& inode);

// The permission bits the caller gets on the inode (owner, else group, else other), with the
// configured defaults for what the inode does not store.
std::uint32_t caller_permission_bits(const FuseDispatcher& d, const Inode& inode, CallerIdentity caller);

// `reservation`: an open slot an earlier admission already took (else open takes one).
boost::asio::awaitable<std::expected<std::uint64_t, FsError>> async_open(
    FuseDispatcher d, EntryOpHooks hooks, CallerIdentity caller, OpenRequest request,
    std::optional<HandleSlotReservation> reservation = std::nullopt);
// Synchronous entry for platform threads (driven on the native-client runtime).
std::expected<std::uint64_t, FsError> open(const FuseDispatcher& d, const EntryOpHooks& hooks, CallerIdentity caller,
                                           OpenRequest request);

}  // namespace qoz::fs
