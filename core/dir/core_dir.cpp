#include "core/dir/core_dir.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/path_prepare.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/lookup/namespace_visibility.hpp"
#include "core/dispatcher/rename_barrier.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

namespace {

using boost::asio::awaitable;
using base::log::kv;
using VoidResult = std::expected<void, FsError>;

std::string directory_form(const std::string& key) { return with_trailing_slash(key); }

// One object rmdir deletes; with an etag, only while it is still that object.
struct FolderObject {
  std::string key;
  std::optional<std::string> if_match;
};

// What the emptiness probe's listing showed of the folder's own "/" object: whether it was listed,
// and its etag there.
struct ListedMarker {
  bool listed = false;
  std::optional<std::string> etag;
};

// The objects rmdir deletes, in order. On a bucket the folder is the key its inode holds: its
// marker, or, for a folder another client stored as an object without "/" (a listing or lookup
// keeps that key), that object. Such a client may have stored the other form beside it as well
// ("m/y/" next to "m/y", as the emptiness probe's listing shows; "m/y" with the folder marker next
// to "m/y/", as `twin` found it): both are the one folder's, the other form goes first, and the
// object whose metadata the mount shows (the key it holds) goes last, so a failure between the two
// leaves the folder as it was shown. That other form goes only while it is the version the listing
// or HEAD saw (when they showed an etag): one its client wrote since is theirs. The directory
// service's folders are asked for in their "/" form.
std::vector<FolderObject> folder_object_keys(const FuseDispatcher& d, const std::string& key, ListedMarker marker,
                                             std::optional<FolderObject> twin) {
  if (folders_stand_alone(d) || key.empty() || key.ends_with('/')) {
    if (!twin) return {{directory_form(key), std::nullopt}};
    return {std::move(*twin), {directory_form(key), std::nullopt}};
  }
  if (!marker.listed) return {{key, std::nullopt}};
  return {{directory_form(key), std::move(marker.etag)}, {key, std::nullopt}};
}

void drop_names(const FuseDispatcher& d, std::uint64_t dir) { d.directory_names->remove(dir, false, 0); }

// The outcome of one namespace call of the bridge; nothing when the call threw.
template <class T>
awaitable<std::optional<std::expected<T, FsError>>> guarded(awaitable<std::expected<T, FsError>> call) {
  try {
    co_return co_await std::move(call);
  } catch (...) {
    co_return std::nullopt;
  }
}

// A folder the mount holds by its "/" key on a bucket may have been stored by another client as
// an object without "/" as well ("m/y" that is a folder by its marker, stored mode or content
// type, next to "m/y/"): that object, found by its HEAD, is the same folder's. Nothing for a
// space, the root, a missing object or a file of that name (a file hidden behind the folder is not
// the folder's). One that is a folder only by its mode or content type is confirmed by a listing of
// its key: gone by then (ENOENT) is no twin, and changed meanwhile (EAGAIN) is a version its client
// wrote since, which is theirs and stays, so neither stops the rmdir.
awaitable<std::expected<std::optional<FolderObject>, FsError>> folder_twin(const FuseDispatcher& d, std::uint64_t ino,
                                                                          const std::string& key) {
  using Answer = std::expected<std::optional<FolderObject>, FsError>;
  if (folders_stand_alone(d) || key.size() < 2 || !key.ends_with('/')) co_return Answer{};
  std::string bare = key.substr(0, key.size() - 1);
  auto bridge = d.bridge;
  auto call = bridge->stat_for_meta(bare);
  auto stat = co_await guarded(std::move(call));
  if (!stat) co_return std::unexpected(FsError::internal("stat_for_meta task dropped"));
  if (!*stat) {
    const FsError& e = stat->error();
    if (e.is_errno() && e.number() == err::enoent) co_return Answer{};
    if (e.is_errno() && e.number() == err::eagain) {
      QLOG(debug, kOpsDirLog, "rmdir: folder object changed meanwhile, left as it is", kv("ino", ino),
           kv("key", bare));
      co_return Answer{};
    }
    co_return std::unexpected(std::move(stat->error()));
  }
  if (!**stat || (**stat)->is_file) co_return Answer{};
  std::optional<std::string> etag;
  if (!(**stat)->etag.empty()) etag = (**stat)->etag;
  co_return std::optional<FolderObject>(FolderObject{std::move(bare), std::move(etag)});
}

}  // namespace

namespace {

// dir_empty_probe; `marker`, when given, learns what the listing showed of the folder's "/" object.
awaitable<VoidResult> folder_empty_probe(const FuseDispatcher& d, std::uint64_t dst_ino, ListedMarker* marker) {
  InodeRef inode = d.inode_table->find_inode(dst_ino);
  if (!inode) co_return VoidResult{};
  const std::string prefix = directory_form(*inode->current_key());
  auto excluded = d.pending_deletes->keys_under(prefix);
  std::expected<bool, FsError> visible = false;
  if (marker != nullptr) {
    auto probe = co_await backend_folder_has_visible_object(d, prefix, std::move(excluded));
    if (probe) {
      *marker = ListedMarker{probe->own_object, std::move(probe->own_etag)};
      visible = probe->visible;
    } else {
      visible = std::unexpected(std::move(probe.error()));
    }
  } else {
    visible = co_await backend_prefix_has_visible_object(d, prefix, std::move(excluded), false);
  }
  if (!visible) {
    QLOG(warn, kOpsDirLog, "dir empty probe: QOZ LIST failed", kv("dst_ino", dst_ino), kv("key", prefix),
         kv("error", visible.error().display()));
    co_return std::unexpected(visible.error());
  }
  if (*visible) {
    drop_names(d, dst_ino);
    QLOG(debug, kOpsDirLog, "dir empty probe: QOZ prefix is non-empty, rejecting ENOTEMPTY", kv("dst_ino", dst_ino),
         kv("key", prefix));
    co_return errno_error(err::enotempty);
  }
  co_return VoidResult{};
}

}  // namespace

awaitable<VoidResult> dir_empty_probe(const FuseDispatcher& d, std::uint64_t dst_ino) {
  co_return co_await folder_empty_probe(d, dst_ino, nullptr);
}

std::expected<void, FsError> check_dir_empty(const FuseDispatcher& d, std::uint64_t dst_ino) {
  const auto runtime = d.bridge->runtime();
  return drive_dispatcher_op(&runtime, dir_empty_probe(d, dst_ino));
}

std::vector<std::uint64_t> detach_dir_inode(InodeTable& table, std::uint64_t ino) {
  std::vector<std::uint64_t> evicted;
  InodeRef inode = table.find_inode(ino);
  if (!inode) return evicted;
  unlink_child_entry(table, ino);
  table.mark_unlinked(inode, 3);  // unlinked and detached
  table.key_index_remove_if(*inode->current_key(), ino);
  table.invalidate_dir_listing(ino);
  inode.reset();
  table.maybe_evict_inode(ino, evicted);
  table.drain_pending_evictions(evicted);
  return evicted;
}

awaitable<VoidResult> rmdir(const FuseDispatcher& d, const EntryOpHooks& hooks, CallerIdentity caller,
                            std::uint64_t parent, std::string name, std::optional<std::uint64_t> expected_ino) {
  if (auto admitted = co_await admit_delete(d, hooks, caller, parent, name); !admitted) co_return admitted;
  const AccessCheckEnv env = access_env(d, hooks);

  // First look, under the parent's shared lock (waiting out any rename moving the entry).
  std::uint64_t ino = 0;
  {
    const std::function<std::expected<std::string, FsError>()> entry_key = [&]() -> std::expected<std::string, FsError> {
      auto prefix = d.inode_table->directory_prefix(parent);
      if (!prefix) return std::unexpected(to_fs_error(prefix.error()));
      if (name.size() > name_budget(d, **prefix)) return std::unexpected(FsError::errno_value(err::enametoolong));
      std::string child_key = **prefix + name + "/";
      if (auto length = check_key_length(d, child_key); !length) return std::unexpected(length.error());
      return child_key;
    };
    auto guarded_key = co_await path_key_with_parent_guard_retry(d, parent, entry_key);
    if (!guarded_key) co_return std::unexpected(guarded_key.error());
    auto found = d.inode_table->find_child_ino(parent, name);
    if (!found) co_return errno_error(err::enoent);
    if (expected_ino && *expected_ino != *found) co_return errno_error(err::estale);
    ino = *found;
    InodeRef inode = d.inode_table->get_inode(ino);
    if (!inode) co_return errno_error(err::enoent);
    if (!inode->is_dir()) co_return errno_error(err::enotdir);
    if (auto sticky = check_sticky_delete(env, caller, parent, ino); !sticky) co_return sticky;
    if (d.inode_table->dir_has_children(ino)) co_return errno_error(err::enotempty);
  }

  // Everything again under the exclusive locks of both, held to the end.
  auto guards = co_await d.locks->acquire_namespace_write_ordered(parent, ino);
  if (d.inode_table->find_child_ino(parent, name) != ino) co_return errno_error(err::enoent);
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) co_return errno_error(err::enoent);
  if (!inode->is_dir()) co_return errno_error(err::enotdir);
  const std::string key = *inode->current_key();
  inode.reset();
  if (d.inode_table->dir_has_children(ino)) co_return errno_error(err::enotempty);
  ListedMarker marker;
  if (auto empty = co_await folder_empty_probe(d, ino, &marker); !empty) co_return empty;
  auto twin = co_await folder_twin(d, ino, key);
  if (!twin) {
    drop_names(d, parent);
    drop_names(d, ino);
    QLOG(warn, kOpsDirLog, "rmdir: delete failed", kv("ino", ino), kv("key", key), kv("error", twin.error().display()));
    co_return std::unexpected(twin.error());
  }

  for (FolderObject& object : folder_object_keys(d, key, std::move(marker), std::move(*twin))) {
    auto bridge = d.bridge;
    // The other client's object goes only while it is the one the listing or HEAD saw: a version
    // written since (ESTALE) is theirs, and stays.
    const bool conditional = object.if_match.has_value();
    auto delete_call = conditional ? bridge->delete_directory_marker_if(object.key, std::move(*object.if_match))
                                   : bridge->delete_directory_marker(object.key);
    auto deleted = co_await guarded(std::move(delete_call));
    if (!deleted) {
      drop_names(d, parent);
      drop_names(d, ino);
      QLOG(warn, kOpsDirLog, "rmdir: delete task dropped", kv("ino", ino), kv("key", key));
      co_return errno_error(err::eio);
    }
    if (!*deleted) {
      const FsError& e = deleted->error();
      if (conditional && e.is_errno() && e.number() == err::estale) {
        QLOG(debug, kOpsDirLog, "rmdir: folder object changed meanwhile, left as it is", kv("ino", ino),
             kv("key", object.key));
      } else if (e.is_errno() && e.number() == err::enoent) {
        QLOG(debug, kOpsDirLog, "rmdir: dir marker not found on QOZ, treating as success", kv("ino", ino),
             kv("key", key));
      } else if (e.is_errno() && e.number() == err::eexist) {
        drop_names(d, ino);
        QLOG(warn, kOpsDirLog, "rmdir: backend rejected non-empty directory delete", kv("ino", ino), kv("key", key),
             kv("error", e.display()));
        co_return errno_error(err::enotempty);
      } else {
        drop_names(d, parent);
        drop_names(d, ino);
        QLOG(warn, kOpsDirLog, "rmdir: delete failed", kv("ino", ino), kv("key", key), kv("error", e.display()));
        co_return std::unexpected(e);
      }
    }
  }

  // A child may have been created on the service while the marker went away. The directory then
  // stays, seen through the objects under it.
  if (auto empty = co_await dir_empty_probe(d, ino); !empty) {
    drop_names(d, parent);
    drop_names(d, ino);
    co_return std::unexpected(empty.error());
  }

  for (std::uint64_t evicted : detach_dir_inode(*d.inode_table, ino)) d.locks->purge_inode_entries(evicted);
  d.inode_table->invalidate_dir_listing(parent);
  drop_names(d, parent);
  drop_names(d, ino);
  const FileTime now = base::filetime_from_system(base::system_now());
  d.inode_table->set_inode_times(parent, std::nullopt, now);
  d.inode_table->set_inode_ctime(parent, now);
  d.inode_table->set_inode_ctime(ino, now);
  QLOG(info, kOpsDirLog, "rmdir: removed", kv("ino", ino), kv("parent", parent), kv("name", name));
  co_return VoidResult{};
}

std::expected<void, FsError> rmdir_entry(const FuseDispatcher& d, const EntryOpHooks& hooks, CallerIdentity caller,
                                         std::uint64_t parent, std::string name,
                                         std::optional<std::uint64_t> expected_ino) {
  const auto runtime = d.bridge->runtime();
  return drive_dispatcher_op(&runtime, rmdir(d, hooks, caller, parent, std::move(name), expected_ino));
}

}  // namespace qoz::fs
