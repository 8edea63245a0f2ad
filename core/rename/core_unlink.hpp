// Unlink of a file entry.
//
// The request is checked, the parent's shared lock held for the first look, then the exclusive
// locks of parent and file taken in ascending inode order and held to the end. The object the file
// last saw (its etag from the inode, or from a status query when the inode knows none) is deleted
// on the condition that it is still that object; a file that was never published is removed
// locally only. A missing object counts as deleted; an object changed by someone else (ESTALE)
// keeps the name.
//
// Open files: before the object of a file with open handles is deleted, it is copied to a hidden
// internal copy (hidden_copies.hpp) and the file's streams and handles move there; the handles
// keep working until the last close, which removes the copy. The file's random read-write
// streams are put into their pending-delete state, so that no close commits the removed file
// again. A delete the service refused while the file's object stayed as it was (asked again after
// the failure) undoes the move: streams, handles and readers go back from the copy to the file's
// own object and the copy is deleted, so the writers go on. Any other failure after the copy
// stops the file's writers and keeps the name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/delete_checks.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;

boost::asio::awaitable<std::expected<void, FsError>> unlink(const FuseDispatcher& d, const EntryOpHooks& hooks,
                                                            CallerIdentity caller, std::uint64_t parent,
                                                            std::string name,
                                                            std::optional<std::uint64_t> expected_ino);
// The synchronous entry for platform threads (the cleanup of a handle marked for deletion).
std::expected<void, FsError> unlink_entry(const FuseDispatcher& d, const EntryOpHooks& hooks, CallerIdentity caller,
                                          std::uint64_t parent, std::string name,
                                          std::optional<std::uint64_t> expected_ino);

}  // namespace qoz::fs
