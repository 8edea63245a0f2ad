// Read and write of an open file through its handle's stream.
//
// read: the offset is checked (at most 2^63 - 1), the handle must be bound to the inode, and the
// inode's shared namespace lock is held while the stream reads. The stream work runs as a task of
// its own on the native-client runtime (on the reader's own worker when the reader runs on one),
// unless the caller drives the read to its end (ReadDestination::caller_completes), into a
// destination whose owner the task holds: a read whose caller goes away never interrupts a
// stream in the middle of a read and never writes into memory that was given up. The host's reply
// buffer can be that destination, so the bytes are copied once, from the stream into the reply;
// or a read stream hands over the buffers it fetched the bytes into (ReadDestination::held), and
// the process copies them no more at all. A reply never holds more bytes than were asked for,
// whatever the stream answers.
//   - A read stream is bound to one version of its object. A 412 (the object was replaced) closes
//     it, looks the object up again, records the new size and etag on the inode, installs a new
//     stream in the handle and reads once more; a second 412 is ESTALE. When the refresh fails the
//     handle keeps no stream at all (not the closed one): the next read opens a fresh one.
//   - A file unlinked while open lives on under another key; a 404 or 412 is first offered to a
//     fresh stream on the inode's current key.
//   - A random-write handle reads through the inode's random read-write stream; a 412 there is
//     ESTALE (no refresh).
//
// write: at most 16 MiB at an offset below 2^63, under the inode's shared namespace lock and its
// exclusive data_io lock (writes of one inode never overlap). The stream takes the bytes in a task
// of its own, so a write whose caller goes away is never cut short in the stream, unless the caller
// promises to drive the write to its end (WriteData::caller_completes). A sequential handle accepts bytes
// only at its stream's next offset (else EOPNOTSUPP); a random-write handle anywhere. With
// apply_append and an O_APPEND handle the offset is the inode's append position, read and
// advanced under the inode's write mutex, so appends through different handles get disjoint
// ranges. After the stream accepted n bytes: the inode's size and written end grow to
// offset + n, its etag is dropped and its change time set; the handle's write generation rises
// and it is marked dirty (flush and release persist it). A writer other than uid 0 clears the
// set-user-ID and set-group-ID bits. After a failure nothing of that changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;

inline constexpr std::uint64_t kMaxWriteSize = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxFileOffset = 0x7fffffffffffffffULL;

namespace bridge {
struct HeldBytes;
}

// Where a read puts its bytes: `bytes`, which `owner` keeps alive. The stream task holds `owner`
// until it ends, even when its caller went away first, so it never writes into freed memory.
// With `held`, a read stream leaves the bytes in the buffers it fetched them into and puts those
// there instead (`bytes` then stays untouched; its size still bounds the read); a random
// read-write stream copies into `bytes` all the same. The count answered is the same either way.
struct ReadDestination {
  std::shared_ptr<void> owner;
  std::span<std::byte> bytes;
  std::shared_ptr<bridge::HeldBytes> held;
  // Set by a caller that drives the read to its end on a loop of its own and never drops it half
  // way (a request served on the thread that received it): the stream then reads in the caller's
  // coroutine rather than in a task of its own on the runtime, as WriteData::caller_completes.
  bool caller_completes = false;
};

// Reads at most into.bytes.size() bytes straight into the destination; the count read (0 at or
// past the end).
boost::asio::awaitable<std::expected<std::size_t, FsError>> async_read_into(FuseDispatcher d, std::uint64_t ino,
                                                                           std::uint64_t fh, std::uint64_t offset,
                                                                           ReadDestination into);
// The bytes a write takes: `bytes`, which `owner` keeps alive. The stream task holds `owner` until
// it ends, so the caller's buffer (the host's request buffer) is written from without a copy.
struct WriteData {
  std::shared_ptr<const void> owner;
  std::span<const std::byte> bytes;
  // Set by a caller that drives the write to its end on a loop of its own and never drops it half
  // way (a request served on the thread that received it): the stream then takes the bytes in the
  // caller's coroutine rather than in a task of its own on the runtime, with no hand-over between
  // threads and back.
  bool caller_completes = false;
};

// The count of bytes written. `caller_uid` 0 keeps the set-ID bits.
boost::asio::awaitable<std::expected<std::uint32_t, FsError>> async_write(FuseDispatcher d, std::uint64_t ino,
                                                                          std::uint64_t fh, std::uint64_t offset,
                                                                          WriteData data, bool apply_append,
                                                                          std::uint32_t caller_uid);

}  // namespace qoz::fs
