// Directory removal: the emptiness probe of a directory's prefix on the service and rmdir.
//
// The probe answers whether the service holds a visible object under a directory: the
// directory's own marker, keys whose deletion is under way and nothing else is "empty". It keeps
// no state; a non-empty answer drops the directory's cached names, so the next lookup asks the
// service again.
//
// rmdir checks the request, makes sure the directory is empty locally and on the service, deletes
// its marker, probes again and only then takes the directory out of the inode table. When a child
// appears between the marker delete and the second probe, the marker is not written back: the
// folder lives on as an implicit directory, seen through the objects under it, and the caller
// sees ENOTEMPTY.
//
// Locks: the parent's shared namespace lock for the first checks (a directory rename covering the
// entry is waited out first, without locks); then, after releasing it, the exclusive locks of
// parent and directory in ascending inode order, held across both probes, the marker delete and
// every local update. The directory-names cache is changed one directory at a time, never across
// an await.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/delete_checks.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;
class InodeTable;

// Success when the directory may go (nothing visible under its prefix, or the inode is no longer
// in the table); ENOTEMPTY when something is; otherwise the listing's error.
boost::asio::awaitable<std::expected<void, FsError>> dir_empty_probe(const FuseDispatcher& d,
                                                                     std::uint64_t dst_ino);

// dir_empty_probe for a platform thread: runs it on the native-client runtime and parks meanwhile.
std::expected<void, FsError> check_dir_empty(const FuseDispatcher& d, std::uint64_t dst_ino);

// Takes a removed directory out of the inode table: its name from the parent, its key from the
// index, its listing; marks it detached and evicts it when unreferenced. Returns the numbers
// evicted.
std::vector<std::uint64_t> detach_dir_inode(InodeTable& table, std::uint64_t ino);

// Removes the empty directory `name` of `parent`. `expected_ino`: the inode the name must still
// map to (ESTALE otherwise).
boost::asio::awaitable<std::expected<void, FsError>> rmdir(const FuseDispatcher& d, const EntryOpHooks& hooks,
                                                           CallerIdentity caller, std::uint64_t parent,
                                                           std::string name,
                                                           std::optional<std::uint64_t> expected_ino);
// rmdir for a platform thread (the cleanup of a directory handle marked for deletion).
std::expected<void, FsError> rmdir_entry(const FuseDispatcher& d, const EntryOpHooks& hooks, CallerIdentity caller,
                                         std::uint64_t parent, std::string name,
                                         std::optional<std::uint64_t> expected_ino);

}  // namespace qoz::fs
