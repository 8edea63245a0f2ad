#include "core/attrs/core_meta_update.hpp"

#include <shared_mutex>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/sync/failed_commit_recovery.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

using MapAnswer = std::expected<UserMetaMap, FsError>;

bool dirty_cache(const Inode& inode) {
  std::shared_lock lock(inode.state_lock);
  return inode.state.user_meta && inode.state.user_meta->flag != 0;
}

// The change applied to a metadata map: Windows keys and the POSIX times for basic information,
// the POSIX record otherwise.
void apply_change(UserMetaMap& map, const Inode& inode, const MetaChangeValue& change) {
  if (const auto* basic = std::get_if<BasicInfoChange>(&change)) {
    encode_windows_meta(map, basic->update, basic->change_anchor);
    PosixMeta times = posix_attr_snapshot(inode);
    if (basic->atime) times.atime = basic->atime;
    if (basic->mtime) times.mtime = basic->mtime;
    times.ctime = basic->ctime;
    encode_posix_meta(times, map);
    return;
  }
  encode_posix_meta(std::get<PosixMeta>(change), map);
}

// The change as the metadata writer applies it: the Windows change of basic information, or the
// POSIX record.
MetaChange writer_change(const MetaChangeValue& change, const InodeRef& inode) {
  if (const auto* basic = std::get_if<BasicInfoChange>(&change)) {
    return windows_change(basic->update, basic->change_anchor, inode, basic->atime, basic->mtime, basic->ctime);
  }
  return posix_change(std::get<PosixMeta>(change));
}

// The caller holds the inode's metadata mutex.
boost::asio::awaitable<MapAnswer> write_step(const FuseDispatcher& d, const ObjectMetaChange& c, MetaStartMode mode) {
  co_return co_await persist_object_meta(d, c.inode, c.ino, c.expected_key, writer_change(c.change, c.inode),
                                         static_cast<std::uint8_t>(mode));
}

boost::asio::awaitable<MapAnswer> update_body(FuseDispatcher d, ObjectMetaChange c) {
  const Inode& inode = *c.inode;
  if (d.options->ro) co_return std::unexpected(FsError::errno_value(err::erofs));
  if (auto retired = reject_retired_inode(d, c.ino); !retired) co_return std::unexpected(retired.error());
  if (*inode.current_key() != c.expected_key || inode.detached()) {
    co_return std::unexpected(FsError::errno_value(err::estale));
  }
  MapAnswer written = std::unexpected(FsError::errno_value(err::eio));
  if (c.ino == kRootIno && d.bridge->has_namespace() && !d.bridge->root_key().empty()) {
    // The root of a mount bound to one namespace: its folder marker (if any) first. A bucket
    // mounted without a prefix has an empty root key, which names no object: that root is top level.
    if (c.expected_key != d.bridge->root_key()) co_return std::unexpected(FsError::errno_value(err::estale));
    auto marker = co_await refresh_root_attr(d, c.expected_key);
    if (!marker) co_return std::unexpected(marker.error());
    MetaStartMode mode = MetaStartMode::root_without_marker;
    if (*marker) {
      if (!try_begin_state_transition(*c.inode)) co_return std::unexpected(FsError::errno_value(err::estale));
      set_cached_user_meta(c.inode, std::move(**marker), false);
      mode = MetaStartMode::root_fetched;
    }
    written = co_await write_step(d, c, mode);
    if (!written) {
      invalidate_attr_cache(c.inode);
      co_return std::unexpected(written.error());
    }
  } else if (is_top_level(d, c.ino, inode)) {
    // No object of its own: the cached metadata only.
    UserMetaMap map = cached_user_meta(inode).value_or(UserMetaMap{});
    apply_change(map, inode, c.change);
    set_cached_user_meta(c.inode, map, true);
    written = std::move(map);
  } else {
    auto probed = co_await probe_directory_user_meta(d, c.inode, c.expected_key);
    if (!probed) co_return std::unexpected(probed.error());
    // Written through where the object is this inode's, a folder, or a session of the current key
    // carries the change to the object (a finishing or stopped one carries nothing more).
    if (inode.content_state.load() >= content::settled || inode.is_dir() ||
        find_session_for_key(inode, c.expected_key)) {
      written = co_await write_step(d, c, MetaStartMode::ordinary);
      if (!written) co_return std::unexpected(written.error());
    } else {
      // Never uploaded: the change waits in the cache, marked dirty, for flush or release.
      UserMetaMap map = object_user_meta_for(inode);
      apply_change(map, inode, c.change);
      if (inode.marked() || inode.content_state.load() >= content::settled) {
        co_return std::unexpected(FsError::errno_value(err::enoent));
      }
      set_cached_user_meta(c.inode, map, true);
      written = std::move(map);
    }
  }
  if (const auto ctime = parse_posix_meta(*written).ctime) set_inode_ctime_locked(c.inode, *ctime);
  co_return written;
}

}  // namespace

bool is_top_level(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode) {
  if (ino == kRootIno) return true;
  if (d.bridge->has_namespace()) return false;
  return inode.parent_ino() == kRootIno;
}

boost::asio::awaitable<std::expected<void, FsError>> persist_dirty_user_meta(FuseDispatcher d, InodeRef inode,
                                                                            std::uint64_t ino, std::string key,
                                                                            std::string label) {
  using Done = std::expected<void, FsError>;
  if (!dirty_cache(*inode) || inode->content_state.load() < content::settled) co_return Done{};
  // A file whose name is gone (unlinked while open, or its key taken by another object) has no
  // object left to carry its metadata: its hidden copy goes with its last handle. Failing the
  // close of such a file for metadata nobody can see again would be a false error.
  if (inode->marked()) co_return Done{};
  Done persisted = std::unexpected(FsError::errno_value(err::eio));
  bool dropped = false;
  try {
    persisted = co_await flush_dirty_user_meta(d, inode, ino, key);
  } catch (...) {
    dropped = true;
  }
  if (dropped) {
    QLOG(error, kOpsMetaLog, "user_meta: persist task dropped", base::log::kv("ino", ino), base::log::kv("label", label));
    co_return std::unexpected(FsError::errno_value(err::eio));
  }
  if (!persisted && inode->marked()) {
    // The name went away while the metadata was on its way (an unlink that ran beside this close
    // deleted the object): the same false error as above.
    QLOG(debug, kOpsMetaLog, "user_meta: the file's name went away during the persist; nothing left to update",
         base::log::kv("ino", ino), base::log::kv("key", key), base::log::kv("label", label),
         base::log::kv("error", persisted.error().display()));
    co_return Done{};
  }
  if (!persisted) {
    QLOG(warn, kOpsMetaLog, "user_meta: failed to persist dirty cache", base::log::kv("ino", ino),
         base::log::kv("key", key), base::log::kv("label", label),
         base::log::kv("error", persisted.error().display()));
  }
  co_return persisted;
}

boost::asio::awaitable<std::expected<void, FsError>> persist_user_meta_if_dirty(FuseDispatcher d, std::string label,
                                                                               std::uint64_t ino) {
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) co_return std::unexpected(FsError::errno_value(err::enoent));
  std::string key = *inode->current_key();
  co_return co_await persist_dirty_user_meta(std::move(d), std::move(inode), ino, std::move(key), std::move(label));
}

boost::asio::awaitable<std::expected<void, FsError>> persist_inode_meta_if_dirty(FuseDispatcher d, std::string label,
                                                                                std::uint64_t ino) {
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) co_return std::unexpected(FsError::errno_value(err::enoent));
  invalidate_parent_directory_names(*inode, *d.directory_names);
  inode->content_state.store(content::settled);
  std::string key = *inode->current_key();
  co_return co_await persist_dirty_user_meta(std::move(d), std::move(inode), ino, std::move(key), std::move(label));
}

boost::asio::awaitable<std::expected<UserMetaMap, FsError>> update_object_meta(FuseDispatcher d, ObjectMetaChange change) {
  if (change.instance == MetaInstance::setattr) co_return co_await update_body(std::move(d), std::move(change));
  auto mutex = d.locks->inode_meta_mutex(change.ino);
  auto guard = co_await mutex->lock();
  co_return co_await update_body(std::move(d), std::move(change));
}

}  // namespace qoz::fs
