// Tombstones and their deferred deletes.
//
// When the name of an open file goes away, its object cannot be deleted while handles still read
// it: the key stays a tombstone in pending_deletes (naming the inode) and the inode keeps the etag
// of the object to delete (delete_etag). The last release of the inode deletes the inode's current
// key on the condition of that etag, so an object another client wrote meanwhile is never
// removed. Once the object is gone its tombstones go, and so do the parent's cached listing and
// names, taken while the tombstone hid the key; the inode's eviction hold is cleared and the
// inodes whose eviction waited are examined again (InodeTable::drain_pending_evictions). Transient failures are retried with a doubling
// back-off (200 ms up to 30 s, six attempts), then the tombstone is dropped so the key shows
// again; when the key is the inode's own hidden copy, its delete stays owed and is retried in the
// background and at unmount (copy_delete_retries.hpp). Without an etag the tombstone stays
// (nothing can be deleted safely).
//
// A create or mkdir that puts a new object under a tombstoned key replaces exactly the waiting
// object: its reservation is conditioned on the tombstone's etag (pending_delete_etag).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

inline constexpr int kDeferredDeleteAttempts = 6;
inline constexpr auto kDeferredDeleteFirstBackoff = std::chrono::milliseconds(200);
inline constexpr auto kDeferredDeleteMaxBackoff = std::chrono::milliseconds(30000);

// The etag of the object a deferred delete will remove at `key`: the tombstone's inode's
// delete_etag, when the key is a tombstone, its inode is held and the etag is not empty.
std::optional<std::string> pending_delete_etag(const FuseDispatcher& d, const std::string& key);

std::optional<std::string> read_delete_etag(const Inode& inode);
void store_delete_etag(Inode& inode, std::optional<std::string> etag);

// Run by the release that closed the last handle of `inode`: when its current key is a tombstone
// naming it, the conditional delete described above. Never fails; outcomes are logged.
boost::asio::awaitable<void> deferred_conditional_delete(FuseDispatcher d, std::uint64_t ino, InodeRef inode);

}  // namespace qoz::fs
