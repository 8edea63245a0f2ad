// Directory population: one directory's children from one listing of the service, handed back as
// the directory's ListingSnapshot.
//
// While the directory's last listing is fresh (readdir_cache_ttl; at the root of an instance mount,
// while the bridge's space snapshot is the one last applied) the stored snapshot is returned
// without a request. Otherwise the directory is listed with "/" as delimiter; hidden keys, keys
// whose deletion is under way and common prefixes that hold only such keys are left out; every
// other child is materialised, local children the listing no longer shows are removed, the
// directory-names cache is filled and the snapshot is stored (only when no local change moved the
// directory's listing generation meanwhile; the caller still gets its snapshot).
//
// Locks, in this order, held to the end: the directory's shared namespace lock (a rename moving
// the directory is waited out first, without locks), then its single-flight mutex, so that one
// population per directory lists at a time and the callers queued behind it find the fresh
// snapshot. Dropped at any wait, it releases both and removes its unfinished names-cache entry;
// children materialised or removed before the drop stay as they are. Nothing is retried here.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/fs_error.hpp"
#include "core/scheduler/request_context.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// `d` is referenced until the population ends. `capture`: the request context the population runs
// under (the listing's HEADs are its nested requests).
boost::asio::awaitable<std::expected<std::shared_ptr<const ListingSnapshot>, FsError>> populate_dir_children(
    const FuseDispatcher& d, std::uint64_t ino, ContextCapture capture = std::nullopt);

// Whether the directory must be listed again before its stored snapshot may be served.
bool dir_listing_needs_refresh(const FuseDispatcher& d, std::uint64_t ino);

}  // namespace qoz::fs
