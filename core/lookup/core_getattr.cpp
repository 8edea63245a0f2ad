#include "core/lookup/core_getattr.hpp"

#include <shared_mutex>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "core/lookup/attr_helpers.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/sync/failed_commit_recovery.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

boost::asio::awaitable<std::expected<std::optional<bridge::StatEntry>, FsError>> guarded_lookup(
    std::shared_ptr<bridge::NCBridge> bridge, std::string key, bool is_dir, bool& dropped) {
  try {
    co_return co_await stat_inode_object(std::move(bridge), std::move(key), is_dir);
  } catch (const std::exception&) {
    dropped = true;
  }
  co_return std::unexpected(FsError::errno_value(err::eio));
}

}  // namespace

boost::asio::awaitable<std::expected<GetattrReply, FsError>> async_getattr(FuseDispatcher d, std::uint64_t ino) {
  const auto ttl = d.options->attr_ttl.to_chrono();
  if (InodeRef owing = d.inode_table->find_inode(ino); owing && owes_commit_recovery(*owing)) {
    co_await settle_failed_commit(d, ino);
  }
  auto snapshot = getattr_snapshot(*d.inode_table, ino, ttl, d.bridge->has_namespace());
  if (!snapshot) co_return std::unexpected(snapshot.error());
  InodeRef inode = snapshot->inode;
  if (!inode) co_return GetattrReply{snapshot->attrs, ino, nullptr, false, kind::directory};
  const std::uint8_t k = ino == kRootIno ? kind::directory : inode->kind();
  auto reply = [&](AttrSnapshot attrs, bool orphan = false) { return GetattrReply{std::move(attrs), ino, inode, orphan, k}; };

  if (snapshot->fresh) {
    auto attrs = co_await compute_file_attributes(d, ino, inode);
    if (!attrs) co_return std::unexpected(attrs.error());
    co_return reply(std::move(*attrs), snapshot->served_under_unlink_mark);
  }

  auto locked = co_await d.locks->read_locked_inode(ino);
  if (!locked) co_return std::unexpected(FsError::errno_value(err::enoent));
  const std::string key = locked->first;
  auto mutex = d.locks->inode_meta_mutex(ino);
  auto meta_guard = co_await mutex->lock();
  {
    AttrSnapshot again = effective_of(*inode);
    if (attr_within_ttl(*inode, again.refreshed, ttl)) co_return reply(std::move(again));
  }

  const std::uint64_t query_epoch = current_publish_epoch();
  bool dropped = false;
  auto found = co_await guarded_lookup(d.bridge, key, inode->is_dir(), dropped);
  if (dropped) {
    QLOG(error, kOpsMetaLog, "lookup_object task dropped");
    co_return std::unexpected(FsError::errno_value(err::eio));
  }
  if (!found) {
    QLOG(warn, kOpsMetaLog, "getattr: NC query failed, returning stale cache", base::log::kv("ino", ino),
         base::log::kv("key", key), base::log::kv("error", found.error().display()));
    co_return reply(snapshot->attrs);
  }
  AttrSnapshot refreshed;
  if (!*found) {
    switch (observe_absent_if_fresh(*inode, query_epoch)) {
      case AbsentObservation::stale:
        refreshed = effective_of(*inode);
        break;
      case AbsentObservation::committed:
        QLOG(warn, kOpsMetaLog, "getattr: backend 404 — serving authority-committed attr (eventual-consistency miss)",
             base::log::kv("ino", ino), base::log::kv("key", key));
        co_return reply(effective_of(*inode));
      case AbsentObservation::not_committed:
        QLOG(warn, kOpsMetaLog, "getattr: backend 404 (not marking unlinked)", base::log::kv("ino", ino),
             base::log::kv("key", key));
        co_return std::unexpected(FsError::errno_value(err::enoent));
    }
  } else {
    auto merged = merge_open_handle_attrs(d, ino, inode, **found);
    if (!merged) co_return std::unexpected(merged.error());
    refreshed = std::move(*merged);
  }
  // The inode's write sessions may hold metadata newer than the object's.
  if (!inode->write_entities.is_set()) co_return reply(std::move(refreshed));
  auto loaded = co_await load_user_meta_attrs(d, ino, inode, true);
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return reply(std::move(*loaded));
}

boost::asio::awaitable<std::expected<WindowsFileInfo, WinRefusal>> async_getattr_info(FuseDispatcher d,
                                                                                     std::uint64_t ino) {
  const bool read_only = d.options->ro;
  auto reply = co_await async_getattr(std::move(d), ino);
  if (!reply) co_return std::unexpected(WinRefusal(reply.error()));
  if (!reply->inode) co_return std::unexpected(WinRefusal(kStatusObjectNameNotFound));
  auto info = windows_file_info(ino, *reply->inode, reply->attr, read_only);
  if (!info) co_return std::unexpected(WinRefusal(kStatusNotSupported));
  co_return *info;
}

std::expected<GetattrReply, FsError> getattr(const FuseDispatcher& d, std::uint64_t ino) {
  const auto runtime = d.bridge->runtime();
  auto outcome = drive_dispatcher_step(&runtime, async_getattr(d, ino));
  if (!outcome) {
    QLOG(error, kOpsMetaLog, "getattr: task dropped", base::log::kv("ino", ino),
         base::log::kv("error", outcome.error().display()));
    return std::unexpected(FsError::errno_value(err::eio));
  }
  return std::move(*outcome);
}

}  // namespace qoz::fs
