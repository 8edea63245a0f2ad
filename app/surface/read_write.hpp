// Asynchronous Read and Write of open files. The callbacks check their arguments, capture the
// request (pending_response.hpp) and hand a task to the scheduler's I/O queue; the task takes the
// file's request_lock, runs the core's read or write and answers once. The tasks of one open file
// run on one runtime worker and start in the order their requests came, so they also take the
// request_lock in that order: a sequential reader's requests reach its read stream in sequence.
//
// A read or write that can start at once is served on the thread that received it instead: when
// no earlier request of its file is in flight, the file's request_lock is free and the scheduler's
// I/O queue has a permit, the callback drives the same body on its own thread (the stream is called
// there and the answer goes out before the callback returns), so a reader or writer whose requests
// come one after another costs no hand-over to a runtime worker and back. Whatever the body then
// waits for parks that thread, as a synchronous callback's waits do, and its blocking jobs (a part
// file's read or write) run on that thread rather than on the blocking pool. Reads served so are
// bounded to half of the host's threads at once; a read past that bound takes the task path.
//
// Read: no bytes for a request of a non-zero length is STATUS_END_OF_FILE; a read crossing the end
// answers the shorter count the core gave.
// Write: runs under the inode's gate (so writes and size changes of one inode never interleave,
// whichever open file they come through), cut into chunks of at most 16 MiB. A failure after
// some chunks were written answers success with the bytes written (a WARN line says so); a short
// core write ends the request. WriteToEndOfFile writes at the current size; ConstrainedIo never
// extends the file. When the write succeeded but its file information cannot be read afterwards,
// the write is still answered with its byte count (the data is written; answering 0 bytes would
// invite the caller to append it again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/surface/win_file_system.hpp"
#include "platform/fsp/file_system.hpp"

namespace qoz::app::surface {

inline constexpr std::uint64_t kWriteChunkSize = 16ULL << 20;

// STATUS_NOT_SUPPORTED for a symbolic link, STATUS_INVALID_HANDLE for a missing handle or one of
// another inode, STATUS_FILE_IS_A_DIRECTORY for a handle still without a data stream,
// STATUS_ACCESS_DENIED for a write-only handle.
// A handle of a file opened without a data stream gets its stream first (the lazy-open transfer).
// The task forms run on the runtime; the plain forms drive them from a dispatcher thread.
boost::asio::awaitable<NTSTATUS> async_check_handle_for_read(WinFspFileSystem& core, std::uint64_t ino,
                                                             std::uint64_t fh);
NTSTATUS check_handle_for_read(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh);
// STATUS_NOT_SUPPORTED for a symbolic link, STATUS_MEDIA_WRITE_PROTECTED on a read-only mount,
// STATUS_INVALID_HANDLE for a missing handle, STATUS_ACCESS_DENIED for one of another inode or
// without write access.
boost::asio::awaitable<NTSTATUS> async_check_handle_for_size_change(WinFspFileSystem& core, std::uint64_t ino,
                                                                    std::uint64_t fh);
NTSTATUS check_handle_for_size_change(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh);

// Reads straight into `into` (see CoreCalls::read); the count read. STATUS_END_OF_FILE at or past
// the end of the file for a read of at least one byte.
boost::asio::awaitable<std::expected<std::uint32_t, NTSTATUS>> win_read(WinFspFileSystem& core, std::uint64_t ino,
                                                                         std::uint64_t fh, std::uint64_t offset,
                                                                         fs::ReadDestination into);
// Writes `data` in chunks of at most kWriteChunkSize, each straight from the caller's bytes (which
// data.owner keeps alive); the count written.
boost::asio::awaitable<std::expected<std::uint32_t, NTSTATUS>> win_write(WinFspFileSystem& core, std::uint64_t ino,
                                                                          std::uint64_t fh, std::uint64_t offset,
                                                                          fs::WriteData data,
                                                                          bool write_to_end_of_file,
                                                                          bool constrained_io);

NTSTATUS submit_async_read(platform::fsp::FSP_FILE_SYSTEM* file_system, void* file_context, void* buffer,
                           std::uint64_t offset, std::uint32_t length, std::uint32_t* bytes_transferred);
NTSTATUS submit_async_write(platform::fsp::FSP_FILE_SYSTEM* file_system, void* file_context, void* buffer,
                            std::uint64_t offset, std::uint32_t length, bool write_to_end_of_file,
                            bool constrained_io, std::uint32_t* bytes_transferred,
                            platform::fsp::FSP_FSCTL_FILE_INFO* file_info);

}  // namespace qoz::app::surface
