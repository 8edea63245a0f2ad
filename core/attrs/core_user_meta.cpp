// Loading an inode's user metadata from a shared stream and the two metadata entry points: the
// write of a dirty cache entry and the current user metadata of an inode.
#include "core/attrs/core_user_meta.hpp"


#include "core/lookup/core_attributes.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/lookup_seams.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;

// The root, and on an instance mount each space directory under it.
bool is_top_level_inode(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode) {
  if (ino == kRootIno) return true;
  if (d.bridge->has_namespace()) return false;
  return inode.parent_ino() == kRootIno;
}

// Whether the inode stands for an object of its own: not a space directory, not the root of an
// instance mount or of a mount without a prefix.
bool has_own_object(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode) {
  if (!is_top_level_inode(d, ino, inode)) return true;
  return ino == kRootIno && d.bridge->has_namespace() && !d.bridge->root_key().empty();
}

// Stores `meta` with the flag the entry had, unless the cache already holds the same map.
void keep_cache_in_step(const InodeRef& inode, const UserMetaMap& meta) {
  if (cached_user_meta(*inode) == meta) return;
  set_cached_user_meta(inode, meta, user_meta_flag(*inode));
}

}  // namespace

awaitable<std::expected<AttrSnapshot, FsError>> load_user_meta(FuseDispatcher d, InodeRef inode, std::uint64_t ino) {
  auto snapshot = [&] { return snapshot_inode_attrs(*inode, false); };
  if (meta_detached(*inode)) co_return snapshot();
  if (!has_own_object(d, ino, *inode)) co_return snapshot();
  if (!d.options->compatible_mode && !inode->is_dir()) co_return snapshot();
  const std::string key = *inode->current_key();
  if (d.options->write_policy == WritePolicy::remote && !find_live_write_session(*inode, key)) co_return snapshot();
  auto shared = co_await d.bridge->check_shared_session(key, ino);
  if (!shared) co_return std::unexpected(shared.error());
  if (!*shared) co_return snapshot();
  auto meta = session_stream_user_meta(*inode, **shared);
  if (!meta) co_return std::unexpected(meta.error());
  if (cached_user_meta(*inode) != *meta) store_loaded_user_meta(inode, *meta);
  co_return snapshot();
}

awaitable<std::expected<AttrSnapshot, FsError>> ensure_user_meta_loaded(FuseDispatcher d, InodeRef inode,
                                                                        std::uint64_t ino) {
  auto guard = co_await base::Mutex::lock_owned(d.locks->inode_meta_mutex(ino));
  co_return co_await load_user_meta(std::move(d), std::move(inode), ino);
}

void install_user_meta_seams(FuseDispatcher& d) {
  LookupSeams seams = d.lookup_seams ? *d.lookup_seams : LookupSeams{};
  seams.load_user_meta = [](const FuseDispatcher& dispatcher, std::uint64_t ino, InodeRef inode,
                            bool mutex_held) -> awaitable<std::expected<AttrSnapshot, FsError>> {
    if (mutex_held) return load_user_meta(dispatcher, std::move(inode), ino);
    return ensure_user_meta_loaded(dispatcher, std::move(inode), ino);
  };
  d.lookup_seams = std::make_shared<const LookupSeams>(std::move(seams));
}

awaitable<std::expected<void, FsError>> flush_dirty_user_meta(FuseDispatcher d, InodeRef inode, std::uint64_t ino,
                                                             std::string key) {
  auto guard = co_await base::Mutex::lock_owned(d.locks->inode_meta_mutex(ino));
  if (!user_meta_flag(*inode)) co_return std::expected<void, FsError>{};
  if (!user_meta_complete(*inode)) co_return std::expected<void, FsError>{};
  auto read = co_await read_meta_through_lease(d, inode, ino, key, false);
  if (!read) co_return std::unexpected(read.error());
  UserMetaMap meta = read->meta ? std::move(*read->meta) : object_user_meta_for(*inode);
  MetaChange replace = [meta](UserMetaMap& out) { out = meta; };
  auto written = co_await persist_object_meta(d, inode, ino, key, std::move(replace), 1);
  if (!written) co_return std::unexpected(written.error());
  co_return std::expected<void, FsError>{};
}

awaitable<std::expected<UserMetaMap, FsError>> current_user_meta(FuseDispatcher d, InodeRef inode, std::uint64_t ino,
                                                                std::string key) {
  auto guard = co_await base::Mutex::lock_owned(d.locks->inode_meta_mutex(ino));
  const bool own_object = has_own_object(d, ino, *inode);
  const bool detached = meta_detached(*inode);
  const bool regular = inode->kind() == kind::file;
  if (regular && !detached && !user_meta_complete(*inode)) {
    // A writer of the object may hold newer metadata than the cache; no stream is opened for it.
    auto read = co_await read_meta_through_lease(d, inode, ino, key, false);
    if (!read) co_return std::unexpected(read.error());
    if (read->meta) {
      set_cached_user_meta(inode, *read->meta, true);
      co_return std::move(*read->meta);
    }
  }
  if (!own_object || detached || (regular && !user_meta_complete(*inode))) {
    UserMetaMap meta = object_user_meta_for(*inode);
    if (!has_cached_user_meta(*inode)) set_cached_user_meta(inode, meta, true);
    co_return meta;
  }
  const bool lease = d.options->compatible_mode || inode->is_dir();
  if (!lease) {
    if (auto cached = cached_user_meta(*inode)) {
      encode_posix_meta(posix_attr_snapshot(*inode), *cached);
      co_return std::move(*cached);
    }
  }
  co_return co_await fetch_current_user_meta(d, inode, ino, key, lease);
}

awaitable<std::expected<UserMetaMap, FsError>> fetch_current_user_meta(const FuseDispatcher& d, const InodeRef& inode,
                                                                      std::uint64_t ino, const std::string& key,
                                                                      bool lease) {
  auto refreshed = co_await probe_directory_user_meta(d, inode, key);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  if (inode->is_dir() && !user_meta_complete(*inode)) {
    UserMetaMap meta = object_user_meta_for(*inode);
    set_cached_user_meta(inode, meta, false);
    co_return meta;
  }
  std::optional<UserMetaMap> meta;
  bool ask_object = !lease;
  if (lease) {
    auto read = co_await read_meta_through_lease(d, inode, ino, key, true);
    if (!read) co_return std::unexpected(read.error());
    // A lease that had no session to read (no stream may be opened for this inode) cannot tell.
    if (!read->meta && !read->ask_object) co_return errno_error(err::eio);
    // A stream whose object carries no user metadata has none to tell: the object itself is
    // asked, as without a lease. Failing here would fail every Windows attribute change of such
    // a file.
    ask_object = read->ask_object;
    meta = std::move(read->meta);
  }
  if (ask_object) {
    auto stat = co_await d.bridge->stat_for_meta(key);
    if (!stat) co_return std::unexpected(stat.error());
    if (!*stat) co_return std::unexpected(FsError::errno_value(err::enoent));
    meta = std::move((*stat)->user_meta);
    encode_posix_meta(posix_attr_snapshot(*inode), *meta);
  }
  keep_cache_in_step(inode, *meta);
  co_return std::move(*meta);
}

}  // namespace qoz::fs
