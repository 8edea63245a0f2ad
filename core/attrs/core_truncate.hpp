// The size-change paths of setattr. The caller (core_setattr) holds the inode's namespace_read
// and data_io locks for the whole path and has checked the handle, the unlinked state, the
// cleanup state and the single-object limit.
//
// - sequential path (compatible_mode off): only a truncate to 0, through a sequential writer that
//   has written nothing yet (its commit then writes the empty object; a writer that continues the
//   stored object first gets a fresh stream in place of its own) or, with no writer open, by
//   writing an empty object with the file's metadata;
// - key-stale path: the orphan random-write stream of an unlinked, detached file, through the
//   handle the request names;
// - truncate_inode: through the random read-write stream of the writer that holds the file (the
//   request's own handle when it is one of them, so that its close stores the cut), or a
//   temporary stream opened, truncated, flushed and closed at once. A file held only by sequential
//   writers is brought to the object the same way after their bytes were flushed (a sequential
//   stream cannot change a size), except a truncate to 0 before anything was written, which the
//   writer's commit carries.
//
// Backend and stream steps run as tasks of their own: a fault inside one ends it as dropped,
// reported at error level with the step's own message. Nothing is retried. On every failure the
// inode's size, etag and times stay as they were.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/fs_error.hpp"
#include "core/handle_table/file_handle_table.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

namespace bridge {
class WriteStream;
}  // namespace bridge

struct FuseDispatcher;

struct SizeRequest {
  std::optional<std::uint64_t> fh;
  InodeRef inode;
  std::uint64_t ino = 0;
  std::uint64_t new_size = 0;
  FileTime now = 0;
};

boost::asio::awaitable<std::expected<void, FsError>> truncate_sequential_to_empty(const FuseDispatcher& d,
                                                                                  const SizeRequest& request);
boost::asio::awaitable<std::expected<void, FsError>> truncate_key_stale(const FuseDispatcher& d,
                                                                        const SizeRequest& request);
// True when the new size is in force; every failure is logged here. `through` is the handle the
// request came through, if any: when it writes to the file's live stream, the cut is counted as
// its change (so its close stores it), else as the change of the first such writer.
boost::asio::awaitable<bool> truncate_inode(const FuseDispatcher& d, std::uint64_t ino, std::string key,
                                            std::uint64_t new_size, std::optional<std::uint64_t> through = std::nullopt);

// A descriptor truncate on the sequential path: the handle must exist, belong to `ino`, be a
// sequential writer and have written nothing (EBADF, EOPNOTSUPP). Answers the stream's offset,
// none when the handle holds no stream yet.
std::expected<std::optional<std::uint64_t>, FsError> check_fd_truncate(const FuseDispatcher& d, std::uint64_t ino,
                                                                        std::uint64_t fh);
// After a descriptor truncate reopened the handle's sequential stream: the handle is checked again
// (still there EBADF, same inode and nothing written EOPNOTSUPP, still a sequential writer
// EOPNOTSUPP) and, when it passes, `fresh` becomes its stream and the previous record is answered
// for the caller to end. On every refusal `fresh` has been aborted.
boost::asio::awaitable<std::expected<HandleRecordRef, FsError>> install_reopened_seq_stream(
    const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh, std::shared_ptr<bridge::WriteStream> fresh);

}  // namespace qoz::fs
