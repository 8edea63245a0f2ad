// Keeping each directory's cached listing and child table in step with the service: when a listing
// is stale, how listed entries are classified, which children survive a new listing, and the
// edits of directory records after a child is removed or has moved to a new identity. None of
// these talks to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/streams.hpp"
#include "core/dir/core_dir_services.hpp"
#include "core/fs_error.hpp"
#include "core/handle_table/file_handle_table.hpp"
#include "core/inode_table/inode_table.hpp"

namespace qoz::fs {

// Stale unless the directory's complete listing is younger than the TTL.
bool dir_listing_stale(InodeTable& table, std::uint64_t dir, std::chrono::nanoseconds ttl);

// The kind of a listed entry: a non-object entry is a directory; an object takes the file type of
// a "mode" that parses, never directory; anything else is a regular file.
std::uint8_t listed_entry_kind(bool is_object, const std::optional<std::string>& mode_text);

// A write handle (sequential or random) whose written data is not yet committed.
bool has_unflushed_write_handle(const FileHandleTable& handles, std::uint64_t ino);
// An unflushed write handle, or a local attribute record the service has not confirmed yet.
bool inode_has_local_changes(const FileHandleTable& handles, InodeTable& table, std::uint64_t ino);

// Verdicts: 0 drop the child, 1 keep it, 2 keep it with its local state newer than the listing.
struct ReconcileContext {
  InodeTable& table;
  const FileHandleTable& handles;
  std::function<bool(const std::string&)> key_pending_delete;  // may be empty
};
std::uint8_t reconcile_child_inode(const ReconcileContext& ctx, std::uint64_t child);

struct ReconcileCounters {
  std::uint64_t kept = 0;
  std::uint64_t kept_newer = 0;
};
// Removes the children a complete listing no longer shows (unless they must stay) and returns
// them as (name, inode number).
std::vector<std::pair<std::string, std::uint64_t>> reconcile_dir_children(
    const ReconcileContext& ctx, std::uint64_t dir, const std::unordered_set<std::string>& listed,
    ReconcileCounters& counters);

// Removes the inode's entry from its parent when the name still maps to it.
bool unlink_child_entry(InodeTable& table, std::uint64_t ino);

// Completes the move of `old_inode` to the new identity registered in `registration` (a kind
// change): the parent's directory record (created when missing) maps the name to the new inode,
// with its subdirectory count following the new kind and its generation advanced; the old key
// leaves the key index (only while it still names `old_inode`); a new directory's key is indexed
// and its own directory record made. Marks the registration done. The old inode itself is left as
// it is: retiring it is the caller's.
void detach_inode_from_parent(KindChanged& registration, const Inode& old_inode);

// Every live random read-write stream still writing to the inode's object, each once: from the
// inode's write entities, then the one the bridge's shared-session hook reports.
using SharedSessionCheck = std::function<boost::asio::awaitable<
    std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>>(const std::string& key)>;
boost::asio::awaitable<std::expected<std::vector<std::shared_ptr<bridge::RandomReadWriteStream>>, FsError>>
unlink_release_stream(InodeRef inode, SharedSessionCheck check_shared_session);

}  // namespace qoz::fs
