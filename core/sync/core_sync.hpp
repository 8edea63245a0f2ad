// Flush and release of file handles: where written data reaches the service and where a handle
// ends.
//
// flush persists what a writer handle accepted so far: a sequential writer completes its upload,
// a random writer persists its entity's staged changes. A random writer's commit also carries the
// inode's pending metadata, with the modification and change times its writes stamped, so the object
// gets data and metadata in one request; a metadata write follows only when the metadata changed
// while the commit ran. Likewise a release whose close committed the stream leaves nothing to
// write when the stream carried the inode's current metadata. It is the last point at which an
// application sees an upload failure (close(2) reports it), so every failure is returned to the
// caller, never only logged. A handle with nothing unpersisted (its flushed generation covers its
// write generation and its dirty flag is clear) flushes without a request.
//
// release removes the handle and ends its resource: readers and listings are closed (failures
// only logged; no data is at stake), a sequential writer commits its object, a random writer ends
// its session (the last session commits the entity's stream). A commit that fails is an error of
// release, counted by the caller as a failed close. A revoked writer (its key was taken over by
// another object) cannot commit without overwriting that object: its stream is discarded, and
// when it still held unpersisted writes release says so with EIO and an ERROR line instead of
// dropping them silently. Release holds the file's namespace lock from before the handle leaves
// the table to its end (see acquire_namespace_release), so unlink and rename never interleave with
// a close's commit.
//
// Stream operations run as tasks of their own under the backend-wait watchdog (never cut short;
// a task that ends without an answer is EIO). The handle record's generations are raised by an
// atomic maximum, so a flush never marks writes that raced past it as persisted.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/streams.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// What a successful handle flush left on the service.
struct HandleFlushOutcome {
  std::optional<std::string> etag;
  std::uint64_t size = 0;
  FileTime flush_time = kUnsetMtime;  // when the flush began
};

using FlushTarget = std::variant<std::shared_ptr<bridge::RandomReadWriteStream>, std::shared_ptr<bridge::WriteStream>>;

// Flushes one writer stream of `ino` (fh 0 when no handle is involved) under the watchdog labels
// "RandomWrite::async_flush" / "SeqWrite::async_flush". ENOENT when the inode is gone; a stream
// failure answers the error number its native-client error maps to (WARN "write flush failed"), a
// dropped flush EIO (ERROR "async flush task dropped").
// `started`: the flush's time when the caller fixed it beforehand (else the time it begins).
boost::asio::awaitable<std::expected<HandleFlushOutcome, FsError>> async_flush_handle(
    FuseDispatcher d, std::uint64_t ino, std::uint64_t fh, FlushTarget stream, std::string_view label,
    std::optional<FileTime> started = std::nullopt);

// The handle flush that materialisation before a rename runs (label "rename(materialize)").
struct RenameMaterializeHooks;
void install_rename_flush_hook(const FuseDispatcher& d, RenameMaterializeHooks& hooks);

boost::asio::awaitable<std::expected<void, FsError>> async_flush(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh);
boost::asio::awaitable<std::expected<void, FsError>> async_release(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh);
// After the last share of a random-write session committed its stream at a close (a release, or
// the rollback of an open nobody uses): the inode takes the object version the close left at its
// key, and the metadata the commit carried settles the inode's pending metadata. The caller holds
// the inode's metadata mutex. `fh` names the closing handle in log lines.
std::expected<void, FsError> follow_committed_stream(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh,
                                                     const bridge::RandomReadWriteStream& stream);
// What a release does once the file's last handle is gone: settles what an earlier failed commit
// left owed, then deletes the object of a file whose name went away while it was open.
boost::asio::awaitable<void> settle_after_last_handle(FuseDispatcher d, std::uint64_t ino);

// The metadata persistence of flush and release by label: after a data commit ("...-meta"
// labels) the inode form, which also settles the inode's observation state; else the user-metadata
// form. What new_fuse_dispatcher installs as the dispatcher's persist_dirty_meta.
boost::asio::awaitable<std::expected<void, FsError>> persist_dirty_meta_of_handle(const FuseDispatcher& d,
                                                                                  std::string_view label,
                                                                                  std::uint64_t ino);

// Synchronous entries for platform threads (driven on the native-client runtime).
std::expected<void, FsError> flush(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh);
std::expected<void, FsError> release(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh);

}  // namespace qoz::fs
