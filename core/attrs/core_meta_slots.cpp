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

}  // namespace qoz::fs
