#include "core/dispatcher/core_unlink.hpp"

#include <shared_mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/listing_bookkeeping.hpp"
#include "core/dispatcher/rename_barrier.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::fs {

namespace {

using boost::asio::awaitable;
using base::log::kv;
using VoidResult = std::expected<void, FsError>;

constexpr std::string_view kTarget = "qoz_fuse_lite::fuse_dispatcher::core_unlink";

VoidResult fail(std::int32_t number) { return std::unexpected(FsError::errno_value(number)); }

// The etag of the object the unlink removes; nothing when the file was never published or its
// object is already gone.
awaitable<std::expected<std::optional<std::string>, FsError>> unlink_observation(const FuseDispatcher& d,
                                                                                 const InodeRef& inode) {
  using Out = std::expected<std::optional<std::string>, FsError>;
  if (inode->content_state.load() < content::settled) co_return Out{};
  AttrSnapshot snapshot;
  {
    std::shared_lock lock(inode->state_lock);
    snapshot = snapshot_inode_attrs(*inode, false);
  }
  if (static_cast<std::int64_t>(snapshot.size) < 0) co_return std::unexpected(FsError::errno_value(err::efbig));
  if (snapshot.etag && !snapshot.etag->empty()) co_return Out{*snapshot.etag};
  // Published, but the inode holds no etag: ask the service.
  auto bridge = d.bridge;
  std::optional<std::expected<std::optional<bridge::ObjectStat>, FsError>> stat;
  try {
    stat = co_await bridge->hidden_object_stat(std::string(*inode->current_key()), inode->is_dir());
  } catch (...) {
    co_return std::unexpected(FsError::errno_value(err::eio));
  }
  if (!*stat) co_return std::unexpected(stat->error());
  const auto& found = **stat;
  if (!found) co_return Out{};
  if (found->is_dir != inode->is_dir() || found->etag.empty()) co_return std::unexpected(FsError::errno_value(err::estale));
  co_return Out{found->etag};
}

// Deletes `key` while its etag is still `etag`; a missing object counts as deleted.
awaitable<VoidResult> delete_unlinked_object(const FuseDispatcher& d, std::string key, std::string etag) {
  auto bridge = d.bridge;
  std::optional<VoidResult> deleted;
  try {
    deleted = co_await bridge->delete_object(std::move(key), std::move(etag));
  } catch (...) {
    co_return fail(err::eio);
  }
  if (!*deleted && deleted->error().is_errno() && deleted->error().number() == err::enoent) co_return VoidResult{};
  co_return *deleted;
}

void finish_unlink_locally(const FuseDispatcher& d, std::uint64_t parent, std::uint64_t ino, const InodeRef& inode) {
  const std::string key = *inode->current_key();
  unlink_child_entry(*d.inode_table, ino);
  d.inode_table->key_index_remove_if(key, ino);
  inode->fill_unlink_record(1);
  inode->detach_mark.store(1);
  d.inode_table->invalidate_dir_listing(parent);
  d.directory_names->remove(parent, false, 0);
  const FileTime now = base::filetime_from_system(base::system_now());
  d.inode_table->set_inode_times(parent, std::nullopt, now);
  d.inode_table->set_inode_ctime(parent, now);
  d.inode_table->set_inode_ctime(ino, now);
}

}  // namespace

awaitable<VoidResult> unlink(const FuseDispatcher& d, const EntryOpHooks& hooks, CallerIdentity caller,
                             std::uint64_t parent, std::string name, std::optional<std::uint64_t> expected_ino) {
  if (auto admitted = co_await admit_delete(d, hooks, caller, parent, name); !admitted) co_return admitted;
  const AccessCheckEnv env = access_env(d, hooks);

  std::uint64_t ino = 0;
  {
    auto guarded_key = co_await path_key_with_parent_guard_retry(
        d, parent, [&]() -> std::expected<std::string, FsError> {
          auto prefix = d.inode_table->directory_prefix(parent);
          if (!prefix) return std::unexpected(to_fs_error(prefix.error()));
          // A file's key has no trailing "/": its own length is what the service limits.
          std::string child_key = **prefix + name;
          if (auto length = check_key_length(d, child_key); !length) return std::unexpected(length.error());
          return child_key;
        });
    if (!guarded_key) co_return std::unexpected(guarded_key.error());
    auto found = d.inode_table->find_child_ino(parent, name);
    if (!found) co_return fail(err::enoent);
    if (expected_ino && *expected_ino != *found) co_return fail(err::estale);
    ino = *found;
    InodeRef inode = d.inode_table->get_inode(ino);
    if (!inode) co_return fail(err::enoent);
    if (inode->is_dir()) co_return fail(err::eisdir);
    if (auto sticky = check_sticky_delete(env, caller, parent, ino); !sticky) co_return sticky;
  }

  auto guards = co_await d.locks->acquire_namespace_write_ordered(parent, ino);
  if (d.inode_table->find_child_ino(parent, name) != ino) co_return fail(err::enoent);
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode || inode->unlinked()) co_return fail(err::enoent);
  if (inode->is_dir()) co_return fail(err::eisdir);
  if (auto sticky = check_sticky_delete(env, caller, parent, ino); !sticky) co_return sticky;
  if (inode->open_count.load() != 0 || d.handle_table->open_handle_count(ino) != 0) {
    QLOG(warn, kTarget, "unlink: file is open, refusing removal", kv("ino", ino), kv("name", name));
    co_return fail(err::ebusy);
  }

  auto observation = co_await unlink_observation(d, inode);
  if (!observation) co_return std::unexpected(observation.error());
  if (*observation) {
    const std::string key = *inode->current_key();
    if (auto deleted = co_await delete_unlinked_object(d, key, **observation); !deleted) {
      QLOG(warn, kTarget, "unlink: backend operation failed", kv("ino", ino), kv("key", key),
           kv("phase", "delete"), kv("error", deleted.error().display()));
      co_return deleted;
    }
  }
  finish_unlink_locally(d, inode->parent_ino(), ino, inode);
  co_return VoidResult{};
}

}  // namespace qoz::fs
