// Hidden internal copies of open files.
//
// A file removed while it is open (unlink, or a rename over it) stays readable and writable
// through its open handles until the last one is closed. The service has no such notion, so
// before the object behind an open file is deleted or replaced, it is copied on the service to a
// fresh key under the hidden-object prefix, and the file's streams and handles are moved to that
// copy. The inode then lives on under the hidden key (unlinked, not detached) with two tombstones
// (its old key and the hidden key, both mapped to it in pending_deletes) and the copy's etag in
// its delete-etag slot.
//
// Lifecycle of a copy: made (copy_to_hidden_key) -> adopted by the inode (unlink's local finish,
// or the rename commit) -> removed when the last handle of the inode is closed (the release's
// deferred conditional delete of the inode's current key, deferred_delete.hpp; the tombstones of
// the inode go with it; a delete that fails beyond its retries stays owed and is retried in the
// background and at unmount, copy_delete_retries.hpp). A move or delete the service refused while
// the file's object stayed as it was hands the file back to that object and deletes the copy
// (restore_from_hidden_copy). A copy whose creation or migration failed part-way stays on the
// service; so does one of a process that ended before its last close. Both are removed by the
// sweep at the next start (sweep_hidden_copies): objects under the hidden-object prefix older than
// the sweep's cut-off and not tombstoned by this process.
//
// Locks: every operation here except the release and the sweep runs inside a namespace operation
// that holds the write locks of the parent and the file; none holds a lock across an await.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/task.hpp"
#include "core/bridge/streams.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;
class FileHandleTable;

using HiddenCopy = InternalCopyRecord;
using RwStreamRef = std::shared_ptr<bridge::RandomReadWriteStream>;

// The object an unlink or rename is about to remove: its etag (never empty), size, CRC-64 and
// kind, with the publish epoch read when it was observed.
struct ObjectObservation {
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
  FileTime mtime = kUnsetMtime;
  bool is_dir = false;
  std::uint64_t query_epoch = 0;
};

// From the inode when it knows its etag, else from a status query; nothing when the inode was
// never published or its object is gone. Sets the inode's delete-etag slot. EFBIG for a size that
// does not fit, ESTALE for an object of the other kind or without etag.
boost::asio::awaitable<std::expected<std::optional<ObjectObservation>, FsError>> unlink_observation(
    const FuseDispatcher& d, const InodeRef& inode);

// Copies the observed object to a fresh hidden key and moves the file's streams and handles to
// it. On a copy failure the file is left as it was (attributes and the parent's listing
// refreshed); on a stream failure the file's writers are stopped and the copy stays.
boost::asio::awaitable<std::expected<HiddenCopy, FsError>> copy_to_hidden_key(const FuseDispatcher& d,
                                                                             std::uint64_t ino, const InodeRef& inode,
                                                                             const ObjectObservation& observation,
                                                                             const std::vector<RwStreamRef>& streams);

// Deletes `key` while its etag is `etag`; a missing object counts as deleted.
boost::asio::awaitable<std::expected<void, FsError>> delete_unlinked_object(const FuseDispatcher& d,
                                                                           std::string key, std::string etag);

// After a failed step following the copy: stops every writer of the file (handles revoked, write
// entities refused further commits, streams aborted) and logs; never fails, undoes nothing.
boost::asio::awaitable<void> abort_unlink_migration(const FuseDispatcher& d, const InodeRef& inode,
                                                    const std::vector<RwStreamRef>& streams, std::string_view phase,
                                                    const FsError& error, std::uint64_t ino,
                                                    const std::optional<HiddenCopy>& copy);
void refresh_after_failed_unlink(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode);

// A random read-write stream of a file whose object moves (rename, unlink), held for the rebind
// from before the first look at its object until the move is done: meanwhile no background flush
// or recycle can write it to a key that is being moved or deleted. Its hold is kept by the
// RebindHolds that protected it.
using ProtectedWriteStream = RwStreamRef;

// The holds taken by migrate_inode_streams, given back when this goes.
class RebindHolds {
 public:
  RebindHolds() = default;
  RebindHolds(const RebindHolds&) = delete;
  RebindHolds& operator=(const RebindHolds&) = delete;
  ~RebindHolds();

 private:
  friend boost::asio::awaitable<std::expected<std::vector<ProtectedWriteStream>, FsError>> migrate_inode_streams(
      RebindHolds& holds, const std::vector<RwStreamRef>& writer_states);
  std::vector<RwStreamRef> held_;
};

// Holds each stream of the file in turn for the rebind (into `holds`); the protected streams, or
// the first refusal (those held so far stay held until `holds` goes).
boost::asio::awaitable<std::expected<std::vector<ProtectedWriteStream>, FsError>> migrate_inode_streams(
    RebindHolds& holds, const std::vector<RwStreamRef>& writer_states);

// Puts every stream into its pending-delete state (its close then discards); the first refusal.
boost::asio::awaitable<std::expected<void, FsError>> mark_streams_pending_delete(
    const std::vector<RwStreamRef>& streams);
// The inode's write entities end with a discard at their last close: the file's object is gone,
// and a commit (refused by a pending-delete stream) would only report a failure.
void discard_on_last_close(const Inode& inode);
// Aborts each protected stream in turn; a failure is logged and the next one follows.
boost::asio::awaitable<void> stop_protected_write_stream(const std::vector<ProtectedWriteStream>& streams,
                                                         std::uint64_t ino);
// Every writer of the inode stopped: write handles revoked, its write entities refused commits,
// the streams aborted (stop_protected_write_stream), attributes invalidated.
boost::asio::awaitable<void> stop_writers(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode,
                                          const std::vector<RwStreamRef>& streams);

// After an unlink or a rename that replaced the file: the streams no open session of the inode
// holds any more (one the native client kept for a writer that has gone, say) are given up, as
// nobody would ever close them; they are pending delete, so nothing of them is committed. A
// failure is logged, never returned.
boost::asio::awaitable<void> recycle_unleased_write_stream(const std::vector<RwStreamRef>& streams,
                                                           const Inode& inode, std::uint64_t ino);

// The copy's key and etag move into the inode: delete etag, location (same name and parent) and
// the hidden key's tombstone. EIO (nothing changed) when the inode already owns a copy.
std::expected<void, FsError> adopt_hidden_copy(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode,
                                               const HiddenCopy& copy);

// Removes hidden copies left by earlier runs: objects under the mount's hidden-object areas last
// modified before `cutoff` and not tombstoned here. Returns how many were removed.
boost::asio::awaitable<std::uint64_t> sweep_hidden_copies(const FuseDispatcher& d,
                                                          std::chrono::system_clock::time_point cutoff);
// The sweep at start, as a background task: copies older than the mount's start by more than
// kHiddenSweepGrace. The grace keeps the live copies of another mount of the same bucket (which
// this process cannot tell apart from leftovers) out of reach unless they are that old.
inline constexpr std::chrono::hours kHiddenSweepGrace{24};
base::JoinHandle<void> spawn_hidden_copy_sweep(const FuseDispatcher& d);

// The bridge's answer about a shared random read-write stream on a key of the inode, for
// unlink_release_stream.
SharedSessionCheck shared_session_check(const FuseDispatcher& d, std::uint64_t ino);

// Points the inode's read handles that name `old_key` at `new_key` (their streams reopen there).
void rebind_reader_keys(FileHandleTable& table, std::uint64_t ino, const std::string& old_key,
                        const std::string& new_key);

}  // namespace qoz::fs
