// Small operations on an inode's state that callers run while they hold its state lock for
// writing (usually inside a local change): filling the user-metadata cache entry and applying a
// backend observation under the content-state rule. None takes a lock; set_pending_meta is the
// one that runs as a change of its own.
//
// The rename reset (forgetting the old object's etags while keeping the metadata map) is
// rename_apply_to_inode of the inode accessors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/inode_table/records.hpp"

namespace qoz::fs {

// A new, clean cache entry from `meta` with `text` (an etag), replacing any entry; its extended
// attributes are derived from `meta`.
void replace_pending_meta(InodeState& state, UserMetaMap meta, std::optional<std::string> text);

// The same, as a change of its own (inside a local change, state lock taken for writing): the
// metadata an inode's object was just written with becomes its cache.
void set_pending_meta(const InodeRef& inode, UserMetaMap meta, std::optional<std::string> etag);

// Stores a clean entry from `meta` (no etag) only when the state has none; true when it stored.
bool set_meta_if_absent(InodeState& state, UserMetaMap meta);

// An observation without content (size 0, no or an empty etag) is always applied; one with
// content only when the inode's content counts as settled, and its first refusal moves the
// content state from unknown to pending. True when applied.
bool maybe_apply_observation(Inode& inode, InodeState& state, std::uint64_t size, std::optional<std::string> etag,
                             FileTime mtime, std::uint8_t weak);

}  // namespace qoz::fs
