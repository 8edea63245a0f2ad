// Opening and closing a directory for listing.
//
// opendir admits one more handle (a reserved slot or a new one), pins the directory's inode (its
// open count stays raised until releasedir), checks read permission for a caller other than uid 0,
// brings the children up to date (population) and registers a directory handle that carries the
// ListingSnapshot of that moment (never refreshed in the handle). It takes no namespace lock and
// sends no request of its own. On failure the slot and the open count are back where they were.
//
// releasedir removes the handle, gives back its open count, drops the tombstone of a directory
// that a rename replaced while it was open once its last handle closes, and lets the inode be
// evicted when nothing refers to it. It reports nothing back: every failure is logged and the
// close goes on. It sends no request and takes no namespace lock.
//
// opendir_entry runs the body on the native-client runtime and parks the calling (platform) thread
// meanwhile; on a runtime worker it refuses with an internal error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/access_checks.hpp"
#include "core/fs_error.hpp"
#include "core/scheduler/request_context.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// `reserved`: a slot already reserved for this request (only the free-buffer minimum is checked).
// `capture`: the request context the open runs under (its listing's HEADs are nested in it).
boost::asio::awaitable<std::expected<std::uint64_t, FsError>> opendir(
    const FuseDispatcher& d, CallerIdentity caller, std::uint64_t ino,
    std::optional<HandleSlotReservation> reserved = std::nullopt, ContextCapture capture = std::nullopt);
std::expected<std::uint64_t, FsError> opendir_entry(const FuseDispatcher& d, CallerIdentity caller, std::uint64_t ino);

// Runs on the calling thread; only a file handle that reached it by mistake waits (for its
// stream's close, at most 30 seconds).
void releasedir(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh);

}  // namespace qoz::fs
