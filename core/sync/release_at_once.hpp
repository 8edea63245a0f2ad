// The release of a handle without a stream (opened to read attributes, to rename or to delete)
// on the calling thread.
//
// Such a handle's release (core_sync's release) ends nothing but the handle itself: under the
// file's shared namespace lock it leaves the table and gives back its open count, and the file's
// last handle settles what a failed commit left owed and deletes the hidden copy of a file removed
// while open. When the lock is free and none of that is owed, all of it is a few table updates,
// and running it as a step on the runtime would cost two thread hand-overs for nothing; this does
// those updates here instead. It answers nothing (and changes nothing) when the full release must
// run: a handle with a stream or a listing, a lock that is busy, a file whose object moved to a
// hidden copy. The last handle of a file that owes work still leaves the table here, under the
// lock, and the owed work then runs as one step on the runtime, as the full release does it.
// It takes the full release's own steps for such a handle, in its order, and writes no line the
// full release would not: the requests, answers and log lines are the full release's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// The release's outcome, or nothing when the caller must run the full release (blocking).
std::optional<std::expected<void, FsError>> release_streamless_at_once(const FuseDispatcher& d, std::uint64_t ino,
                                                                       std::uint64_t fh);

}  // namespace qoz::fs
