// Per-inode handle queries and the changes of a handle's record after it was registered.
//
// The open count and writer queries are the handle table's own (open_handle_count,
// inode_has_writer_handle: SeqWrite and RandomWrite handles count as writers, readers and reader
// sessions never). Here:
//   - attach_read_handles_to_session: the read handles of an inode become readers of its write
//     session (so they see the session's unflushed writes); their read streams are handed back
//     for the caller to close. A record is changed by replacing it whole in the table, never in
//     place, so concurrent readers of the old record stay consistent.
//   - async_windows_lazy_open_transfer: a handle registered without a stream (the request surface's
//     placeholder, a Directory resource of form 1 on a file) gets its real open on first use: open
//     runs with the handle's flags and the fresh record moves under the old number. Transfers of
//     one inode are serialised by the inode's gate; a placeholder closed meanwhile
//     gets the fresh open aborted.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/mutex.hpp"
#include "base/semaphore.hpp"
#include "core/bridge/streams.hpp"
#include "core/dispatcher/delete_checks.hpp"
#include "core/fs_error.hpp"
#include "core/handle_table/file_handle_table.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// Admission of a new handle (check_open_buffer_budget with the native client's I/O buffer and the
// dispatcher's floor); the time it took is recorded as the statistics event "admission".
std::expected<HandleSlotReservation, std::int32_t> admit_open_handle(const FuseDispatcher& d);

// The record with every field of `from` and another resource.
HandleRecordRef clone_record_with(const HandleRecord& from, HandleResource resource);

// (handle number, replaced read stream) for each converted handle; stops at the first refused
// attach (no open session for `key`, or it is stopping).
std::vector<std::pair<std::uint64_t, std::shared_ptr<bridge::ReadStream>>> attach_read_handles_to_session(
    FileHandleTable& table, std::uint64_t ino, const Inode& inode, const std::string& key);

// attach_read_handles_to_session, then closes the replaced streams; the count converted.
boost::asio::awaitable<std::size_t> promote_readers_to_write_session(FuseDispatcher d, std::uint64_t ino,
                                                                    std::string key);

struct LazyOpenOutcome {
  enum class Kind : std::uint8_t {
    pass,            // not a placeholder, or transferred: the caller goes on with its own checks
    invalid_handle,  // the placeholder went away (STATUS_INVALID_HANDLE)
    failed,          // the open failed: `error`
  } kind = Kind::pass;
  std::optional<FsError> error;
};

// A task (the request surface's reads and writes run on the runtime; its synchronous callers drive
// it): `gate` is the inode's one-permit gate of state-changing Windows operations, held for the
// whole transfer. Only a placeholder of the surface's form on a regular file is transferred.
boost::asio::awaitable<LazyOpenOutcome> async_windows_lazy_open_transfer(FuseDispatcher d, EntryOpHooks hooks,
                                                                         std::uint64_t ino, std::uint64_t fh,
                                                                         std::shared_ptr<base::Semaphore> gate);

}  // namespace qoz::fs
