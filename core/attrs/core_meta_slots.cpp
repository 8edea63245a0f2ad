#include "core/attrs/core_meta_slots.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/bridge/xattr_meta.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::fs {

void replace_pending_meta(InodeState& state, UserMetaMap meta, std::optional<std::string> text) {
  UserMetaCache entry;
  entry.xattrs = bridge::parse_xattr_meta(meta);
  entry.meta = std::move(meta);
  entry.etag = std::move(text);
  state.user_meta = std::move(entry);
}

void set_pending_meta(const InodeRef& inode, UserMetaMap meta, std::optional<std::string> etag) {
  auto change = begin_local_change(inode);
  std::unique_lock lock(inode->state_lock);
  replace_pending_meta(inode->state, std::move(meta), std::move(etag));
}

bool set_meta_if_absent(InodeState& state, UserMetaMap meta) {
  if (state.user_meta) return false;
  replace_pending_meta(state, std::move(meta), std::nullopt);
  return true;
}

bool maybe_apply_observation(Inode& inode, InodeState& state, std::uint64_t size, std::optional<std::string> etag,
                             FileTime mtime, std::uint8_t weak) {
  return observe_gate(inode, state, size, std::move(etag), mtime, weak);
}

}  // namespace qoz::fs
