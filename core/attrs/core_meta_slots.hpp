// Replacing an inode's user-metadata cache entry: in a state the caller holds locked for writing
// (usually inside a local change), or as a change of its own.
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

}  // namespace qoz::fs
