// What a failed commit leaves to be put right once the file's last handle is gone.
//
// When the commit of a writer fails for good (at its release, at a flush of the file's random-write
// stream, which keeps nothing after a failure, or when a rename's materialisation failed before
// it), the writes are lost, but the inode still describes them: their size, etag and CRC-64. Two
// things are then owed, recorded as bits of the inode's commit_recovery field:
// - refetch: the inode takes the attributes of the object the service still holds, so that its
//   next reader reads that object instead of asking it for a size or checksum it never had;
// - retire_name: a file created here whose first commit failed (no commit of it ever succeeded:
//   its content state is not settled) never reached the service; its name goes, so that it does
//   not stand for a file nobody can read back and a new create of the name starts afresh. Which
//   of its handles created it does not matter: the one whose release commits may be another.
// Neither may happen while another handle keeps the file open, so the bits wait for the last
// handle's release, which settles them. Meanwhile the handles of the file's write session, whose
// shared stream is dead (its entity's commit_failed), read the object the service stores
// (core_read_write.cpp); a handle that only reads is not failed for what another one lost. The
// bits may outlive the session that failed (the settling found the file open again, or the
// service did not answer): a session opened since is not dead for them. When the service
// cannot answer the refetch then, the bit stays and the next getattr, lookup or open of the file
// (with no handle open) tries again, so a file never stays unreadable until the mount restarts.
// A later flush that commits clears both bits (the inode then follows that commit).
//
// The bits are atomics of the inode; settling takes no lock of its own (the status query runs as
// a task on the native-client runtime), and two concurrent settlers at worst both ask the service.
#pragma once

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// Called by the release whose writer's commit failed: records what is owed (retire_name only
// while the file was never stored) and settles it at once when no other handle is open.
boost::asio::awaitable<void> after_failed_commit(const FuseDispatcher& d, std::uint64_t ino);

// Settles what a failed commit left owed, when no handle of `ino` is open; nothing otherwise.
// Never fails: a refetch the service cannot answer stays owed and is logged.
boost::asio::awaitable<void> settle_failed_commit(const FuseDispatcher& d, std::uint64_t ino);

// Whether `inode` owes anything (a cheap check for the entry points before they settle).
inline bool owes_commit_recovery(const Inode& inode) noexcept { return inode.commit_recovery.load() != 0; }

// A commit of the inode succeeded: nothing a failed one left is owed any more.
inline void clear_commit_recovery(Inode& inode) noexcept { inode.commit_recovery.store(0); }

// A file created here whose name was retired because its first commit failed: it holds no data
// of its own on the service, and its name leads nowhere.
bool retired_after_failed_first_commit(const Inode& inode);

// EIO for an inode still held (a kernel reference or an open handle) whose name was retired after
// its first commit failed: a write or metadata change through it would reach nothing; success
// otherwise (an unknown inode included).
std::expected<void, FsError> reject_retired_inode(const FuseDispatcher& d, std::uint64_t ino);

}  // namespace qoz::fs
