// One entry of a Windows directory listing, answered from a ListingSnapshot.
//
// A snapshot entry names a child and the inode number it had when the snapshot was taken; by the
// time it is read the inode may be evicted, renamed or deleted. readdir_snapshot turns it back into
// a live inode, cheapest first: the live inode (no lock); the directory's child table under the
// directory's shared namespace lock; the listed attributes kept in the snapshot, while they still
// describe the child and the directory's listing did not move since (no request); a full lookup.
// It then makes sure the inode's attributes are loaded and answers the entry's file information,
// skip (gone, or a kind Windows cannot show) or an error. Every kernel reference it takes is
// given back before it answers; the namespace lock is never held across a request.
//
// An entry that cannot be resolved ends the listing request with its error: a failed guard of the
// directory, a failed re-making from the listed attributes, a failed lookup, or an attribute load
// that fails for any reason but the child being gone (ENOENT, ESTALE: then it is looked up once
// more, and skipped when the lookup finds nothing). A listing never answers success without an
// entry that exists.
//
// The lookup and the attribute computation belong to the lookup family and reach this module
// through DirOpHooks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/access_checks.hpp"
#include "core/attrs/windows_file_info.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// A child resolved by name, with one kernel reference granted to the caller.
using LookupAnswer = std::expected<std::pair<std::uint64_t, InodeRef>, FsError>;

struct DirOpHooks {
  // The core's lookup of `name` in `parent` (ENOENT when it does not exist).
  std::function<boost::asio::awaitable<LookupAnswer>(CallerIdentity, std::uint64_t parent, std::string name)> lookup;
  // Loads what the inode's Windows attributes need (its metadata) when it is not settled yet;
  // ENOENT or ESTALE when the object or the inode is gone. Empty: nothing to load.
  std::function<boost::asio::awaitable<std::expected<void, FsError>>(InodeRef)> compute_file_attributes;
};

// The lookup family's lookup and attribute computation over `d` (a copy is kept).
DirOpHooks dir_op_hooks(const FuseDispatcher& d);

struct ReaddirSkip {};
// Skip, the entry's file information, or the error that ends the listing request. An inode whose
// kind Windows cannot describe is EOPNOTSUPP.
using ReaddirAnswer = std::variant<ReaddirSkip, WindowsFileInfo, FsError>;

// `d` and `hooks` are referenced until the answer.
boost::asio::awaitable<ReaddirAnswer> readdir_snapshot(const FuseDispatcher& d, const DirOpHooks& hooks,
                                                       std::uint64_t dir, const ListingSnapshotEntry& entry);

// The lookup of one entry: the child (one kernel reference), nothing when it does not exist, EIO
// when the lookup gave no answer.
boost::asio::awaitable<std::expected<std::optional<std::pair<std::uint64_t, InodeRef>>, FsError>> lookup_snapshot_entry(
    const FuseDispatcher& d, const DirOpHooks& hooks, CallerIdentity caller, std::uint64_t dir, std::string name);

// Re-creates (or reuses) the child from its listed attributes without a request; one kernel
// reference granted.
std::expected<std::pair<std::uint64_t, InodeRef>, FsError> rematerialize_snapshot_entry(
    const FuseDispatcher& d, std::uint64_t dir, const std::string& name, std::uint8_t kind,
    const std::shared_ptr<ListedAttrs>& listed);

}  // namespace qoz::fs
