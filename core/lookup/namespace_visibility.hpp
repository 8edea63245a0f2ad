// What the user may see of the service's namespace. Between a service answer and a visible one
// stand two local facts the service does not reflect yet: keys whose deletion is under way
// (pending_deletes, the tombstones) and internal copies of open files under the hidden-object
// prefix. These rules turn a status answer or a prefix listing into a visible answer.
//
// Local knowledge first: a hidden key or a tombstone costs no request; an implicit folder without
// a tombstone under it is accepted without a listing; a listing stops at the first visible object.
// Nothing here keeps state; each call owns its copies of keys and sets, and the tombstones it
// excludes are the ones present when the call copied them (a tombstone added later is not seen).
// A bridge call that throws becomes an internal error of the operation, logged at WARN.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/nc_bridge.hpp"
#include "core/dispatcher/lookup_seams.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// Whether every folder the service reports is a folder of its own (the directory service), never
// one that exists only through the keys below it: tombstones below such a folder cannot hide it.
bool folders_stand_alone(const FuseDispatcher& d);

// The directory form of a key: itself when it ends in "/", else the key and "/" ("" gives "/").
std::string with_trailing_slash(std::string_view key);

// Looks the child `key` (built from the parent's key and `name`) up on the service (the lookup
// family reaches it through LookupSeams). At most one status request and, for an implicit folder
// with tombstones under it, one listing. `parent_version`: the parent record's child-set version
// read when its children were searched (0 without a record); an absence is remembered in the
// negative-name cache only while that version holds.
boost::asio::awaitable<std::expected<VisibleLookup, FsError>> lookup_visible_backend(
    const FuseDispatcher& d, std::uint64_t parent, std::string name, std::string key, std::uint64_t parent_version);

// Whether the folder `prefix` (ending in "/") still holds a visible object once the tombstones
// under it (and the keys of `extra_excluded` under it) are set aside. Lists only when there is
// such a key.
boost::asio::awaitable<std::expected<bool, FsError>> probe_implicit_directory(
    const FuseDispatcher& d, std::string prefix, std::unordered_set<std::string> extra_excluded);

// Lists `prefix` on the service: true at the first object that is neither in `excluded`, nor
// hidden, nor (when not `count_prefix_object`) the prefix's own marker.
boost::asio::awaitable<std::expected<bool, FsError>> backend_prefix_has_visible_object(
    const FuseDispatcher& d, std::string prefix, std::unordered_set<std::string> excluded,
    bool count_prefix_object);

// backend_prefix_has_visible_object for a folder's prefix, its own marker not counted, telling
// also whether that marker was listed and with which etag (the same requests).
boost::asio::awaitable<std::expected<bridge::NCBridge::FolderProbe, FsError>> backend_folder_has_visible_object(
    const FuseDispatcher& d, std::string prefix, std::unordered_set<std::string> excluded);

// The child-set version of a directory's record (its namespace-change counter); nothing without
// a record.
std::optional<std::uint64_t> dir_child_set_version(const FuseDispatcher& d, std::uint64_t dir);

}  // namespace qoz::fs
