#include "core/dispatcher/core_meta_slots.hpp"

#include "core/inode_table/local_change.hpp"

namespace qoz::fs {

void replace_pending_meta(InodeState& state, UserMetaMap meta, std::optional<std::string> text) {
  UserMetaCache entry;
  entry.meta = std::move(meta);
  entry.etag = std::move(text);
  state.user_meta = std::move(entry);
}

bool set_meta_if_absent(InodeState& state, UserMetaMap meta) {
  if (state.user_meta) return false;
  UserMetaCache entry;
  entry.meta = std::move(meta);
  state.user_meta = std::move(entry);
  return true;
}

bool maybe_apply_observation(Inode& inode, InodeState& state, std::uint64_t size, std::optional<std::string> etag,
                             FileTime mtime, std::uint8_t weak) {
  return observe_gate(inode, state, size, std::move(etag), mtime, weak);
}

}  // namespace qoz::fs
