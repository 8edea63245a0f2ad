#include "core/rename/hidden_copies.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/lookup/attr_helpers.hpp"
#include "core/open/core_handles.hpp"
#include "core/sync/deferred_delete.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/write_session.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

namespace {

using boost::asio::awaitable;
using base::log::kv;
using VoidResult = std::expected<void, FsError>;

// At most this many leftovers are looked at per hidden-object area and sweep.
constexpr std::size_t kSweepMaxKeys = 10000;

}  // namespace

void rebind_reader_keys(FileHandleTable& table, std::uint64_t ino, const std::string& old_key,
                        const std::string& new_key) {
  for (std::uint64_t fh : table.reader_handles_of_inode(ino)) {
    auto record = table.lookup_handle(fh);
    if (record && record->resource.key && record->resource.key->get() == old_key) record->resource.key->set(new_key);
  }
}

SharedSessionCheck shared_session_check(const FuseDispatcher& d, std::uint64_t ino) {
  return [bridge = d.bridge, ino](const std::string& key) { return bridge->check_shared_session(key, ino); };
}

awaitable<std::expected<std::optional<ObjectObservation>, FsError>> unlink_observation(const FuseDispatcher& d,
                                                                                      const InodeRef& inode) {
  using Out = std::expected<std::optional<ObjectObservation>, FsError>;
  const bool is_dir = inode->is_dir();
  const std::uint8_t known = unlink_attr_snapshot(*inode);
  if (known == 0) co_return Out{};  // never published: nothing on the service
  if (known == 1) {
    const AttrSnapshot snapshot = snapshot_inode_attrs(*inode, false);  // takes the state lock itself
    const std::uint64_t epoch = current_publish_epoch();
    if (static_cast<std::int64_t>(snapshot.size) < 0) co_return errno_error(err::efbig);
    auto etag = read_delete_etag(*inode);
    if (!etag || etag->empty()) co_return errno_error(err::estale);
    co_return ObjectObservation{*etag, static_cast<std::int64_t>(snapshot.size), snapshot.crc64, snapshot.mtime,
                                is_dir, epoch};
  }
  // Published, but the inode holds no etag: ask the service.
  const std::uint64_t epoch = current_publish_epoch();
  auto bridge = d.bridge;
  std::optional<std::expected<std::optional<bridge::ObjectStat>, FsError>> stat;
  try {
    stat = co_await bridge->hidden_object_stat(std::string(*inode->current_key()), is_dir);
  } catch (...) {
    co_return errno_error(err::eio);
  }
  if (!*stat) co_return std::unexpected(stat->error());
  const auto& found = **stat;
  if (!found) co_return Out{};
  if (found->is_dir != is_dir || found->etag.empty()) co_return errno_error(err::estale);
  if (static_cast<std::int64_t>(found->size) < 0) co_return errno_error(err::efbig);
  co_return ObjectObservation{found->etag, static_cast<std::int64_t>(found->size), found->crc64, kUnsetMtime, is_dir,
                              epoch};
}

RebindHolds::~RebindHolds() {
  for (const auto& stream : held_) stream->release_rebind_hold();
}

awaitable<std::expected<std::vector<ProtectedWriteStream>, FsError>> migrate_inode_streams(
    RebindHolds& holds, const std::vector<RwStreamRef>& writer_states) {
  std::vector<ProtectedWriteStream> protected_streams;
  for (const auto& stream : writer_states) {
    auto held = co_await stream->async_hold_for_rebind();
    if (!held) co_return std::unexpected(held.error().error);
    holds.held_.push_back(stream);
    protected_streams.push_back(stream);
  }
  co_return protected_streams;
}

void refresh_after_failed_unlink(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode) {
  if (InodeRef present = d.inode_table->find_inode(ino)) {
    clear_attr_hold(present);
    invalidate_attr_cache(present);
  }
  const std::uint64_t parent = inode->parent_ino();
  d.inode_table->invalidate_dir_listing(parent);
  d.directory_names->remove(parent, false, 0);
}

awaitable<VoidResult> mark_streams_pending_delete(const std::vector<RwStreamRef>& streams) {
  for (const auto& stream : streams) {
    auto marked = co_await stream->async_mark_pending_delete();
    if (!marked) co_return std::unexpected(marked.error().error);
  }
  co_return VoidResult{};
}

void discard_on_last_close(const Inode& inode) {
  auto registry = inode.write_entities.get();
  if (!registry) return;
  std::vector<WriteEntityRef> entities;
  {
    std::lock_guard lock(registry->mutex);
    entities = registry->entities;
  }
  for (const auto& entity : entities) {
    std::lock_guard lock(entity->mutex);
    entity->counters.abort = true;
  }
}

awaitable<void> stop_protected_write_stream(const std::vector<ProtectedWriteStream>& streams, std::uint64_t ino) {
  for (const auto& stream : streams) {
    auto aborted = co_await stream->async_abort();
    if (!aborted) {
      QLOG(warn, "qoz_fuse_lite::fuse_dispatcher", "namespace migration: failed to stop protected write stream",
           kv("ino", ino), kv("error", aborted.error().message));
    }
  }
}

awaitable<void> stop_writers(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode,
                             const std::vector<RwStreamRef>& streams) {
  d.handle_table->revoke_inode_handles(ino);
  if (auto registry = inode->write_entities.get()) {
    std::vector<WriteEntityRef> entities;
    {
      std::lock_guard lock(registry->mutex);
      entities = registry->entities;
    }
    // Marked as revoke_inode_handles marks the entity of a write handle, also those that only a
    // metadata session holds: no later open, metadata change or unlink takes it for a live one.
    for (const auto& entity : entities) {
      std::lock_guard lock(entity->mutex);
      entity->counters.abort = true;
      entity->counters.stopped = true;
      entity->counters.not_writable = true;
    }
  }
  co_await stop_protected_write_stream(streams, ino);
  if (InodeRef present = d.inode_table->find_inode(ino)) {
    clear_attr_hold(present);
    invalidate_attr_cache(present);
  }
}

namespace {

// Whether an open session of one of the inode's write entities holds `stream`.
bool leased(const Inode& inode, const RwStreamRef& stream) {
  auto registry = inode.write_entities.get();
  if (!registry) return false;
  std::vector<WriteEntityRef> entities;
  {
    std::lock_guard lock(registry->mutex);
    entities = registry->entities;
  }
  return std::any_of(entities.begin(), entities.end(), [&](const WriteEntityRef& entity) {
    if (entity->stream() != stream) return false;
    const auto c = entity->snapshot();
    return c.state == entity_state::open && c.sessions != 0;
  });
}

}  // namespace

awaitable<void> recycle_unleased_write_stream(const std::vector<RwStreamRef>& streams, const Inode& inode,
                                              std::uint64_t ino) {
  for (const auto& stream : streams) {
    if (leased(inode, stream)) continue;
    auto recycled = co_await stream->async_abort();
    if (!recycled) {
      QLOG(warn, "qoz_fuse_lite::fuse_dispatcher", "namespace migration: failed to recycle unleased write stream",
           kv("ino", ino), kv("error", recycled.error().message));
    }
  }
}

awaitable<void> abort_unlink_migration(const FuseDispatcher& d, const InodeRef& inode,
                                       const std::vector<RwStreamRef>& streams, std::string_view phase,
                                       const FsError& error, std::uint64_t ino, const std::optional<HiddenCopy>& copy) {
  refresh_after_failed_unlink(d, ino, inode);
  co_await stop_writers(d, ino, inode, streams);
  const std::string key = *inode->current_key();
  if (copy) {
    QLOG(warn, kCoreUnlinkLog, "unlink: migration failed; retaining internal copy", kv("ino", ino), kv("phase", phase),
         kv("key", key), kv("hidden_key", copy->key), kv("hidden_etag", copy->etag), kv("error", error.display()));
  } else {
    QLOG(warn, kCoreUnlinkLog, "unlink: backend operation failed", kv("ino", ino), kv("phase", phase), kv("key", key),
         kv("error", error.display()));
  }
}

awaitable<std::expected<HiddenCopy, FsError>> copy_to_hidden_key(const FuseDispatcher& d, std::uint64_t ino,
                                                                const InodeRef& inode,
                                                                const ObjectObservation& observation,
                                                                const std::vector<RwStreamRef>& streams) {
  const std::string key = *inode->current_key();
  auto bridge = d.bridge;
  auto hidden = bridge->make_hidden_key(key);
  if (!hidden) co_return std::unexpected(hidden.error());

  std::expected<std::string, FsError> copied = errno_error(err::eio);
  if (observation.etag.empty()) {
    copied = errno_error(err::eio);
  } else if (observation.size < 0) {
    copied = errno_error(err::efbig);
  } else {
    try {
      bridge::ObjectIdentity source{observation.etag, static_cast<std::uint64_t>(observation.size), observation.crc64};
      copied = co_await bridge->copy_to_hidden_key(key, *hidden, std::move(source));
    } catch (...) {
      copied = errno_error(err::eio);
    }
    if (copied && copied->empty()) copied = errno_error(err::eio);
  }
  if (!copied) {
    QLOG(warn, kCoreUnlinkLog, "unlink: copy failed; an internal object may remain", kv("ino", ino), kv("phase", "copy"),
         kv("key", key), kv("hidden_key", *hidden), kv("error", copied.error().display()));
    refresh_after_failed_unlink(d, ino, inode);
    co_return std::unexpected(copied.error());
  }
  HiddenCopy copy{*hidden, std::move(*copied), observation.size, observation.crc64};
  // Readers of a file with a write session read through the session from here on (they see its
  // unflushed writes, and the session moves to the copy with the streams below).
  co_await promote_readers_to_write_session(d, ino, key);

  // The streams follow the copy; the unchanged bytes now come from it.
  for (const auto& stream : streams) {
    std::optional<bridge::RebindBase> base = bridge::RebindBase{copy.key, copy.etag};
    auto rebound = co_await stream->async_rebind_key(copy.key, std::move(base));
    if (!rebound) {
      const FsError error = rebound.error().error;
      co_await abort_unlink_migration(d, inode, streams, "rebind", error, ino, copy);
      co_return std::unexpected(error);
    }
  }
  const std::string current = *inode->current_key();
  rebind_handles_for_rename(*d.handle_table, ino, current, copy.key, inode.get());
  rebind_reader_keys(*d.handle_table, ino, current, copy.key);
  co_return copy;
}

awaitable<VoidResult> delete_unlinked_object(const FuseDispatcher& d, std::string key, std::string etag) {
  auto bridge = d.bridge;
  std::optional<VoidResult> deleted;
  try {
    deleted = co_await bridge->delete_object(std::move(key), std::move(etag));
  } catch (...) {
    co_return errno_error(err::eio);
  }
  if (!*deleted && deleted->error().is_errno() && deleted->error().number() == err::enoent) co_return VoidResult{};
  co_return *deleted;
}

std::expected<void, FsError> adopt_hidden_copy(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode,
                                               const HiddenCopy& copy) {
  if (!inode->internal_copy.set(std::make_shared<const HiddenCopy>(copy))) {
    QLOG(warn, kCoreUnlinkLog, "unlink: duplicate internal copy ownership", kv("ino", ino), kv("key", copy.key));
    return errno_error(err::eio);
  }
  d.pending_deletes->insert(copy.key, ino);
  store_delete_etag(*inode, copy.etag);
  auto location = inode->current_location();
  inode->set_location(InodeLocation{make_text(copy.key), location->name, location->parent});
  return {};
}

awaitable<std::uint64_t> sweep_hidden_copies(const FuseDispatcher& d, std::chrono::system_clock::time_point cutoff) {
  std::uint64_t removed = 0;
  auto bridge = d.bridge;
  for (const std::string& root : bridge->hidden_object_roots()) {
    std::optional<std::expected<std::vector<bridge::ListedObject>, FsError>> listed;
    try {
      listed = co_await bridge->list_objects(root, kSweepMaxKeys);
    } catch (...) {
      listed = errno_error(err::eio);
    }
    if (!*listed) {
      QLOG(warn, kCoreUnlinkLog, "hidden copy sweep: listing failed", kv("prefix", root), kv("error", listed->error().display()));
      continue;
    }
    for (const auto& object : **listed) {
      if (object.last_modified >= cutoff || d.pending_deletes->contains(object.key)) continue;
      auto deleted = co_await delete_unlinked_object(d, object.key, object.etag);
      if (deleted) {
        ++removed;
      } else {
        QLOG(warn, kCoreUnlinkLog, "hidden copy sweep: delete failed", kv("key", object.key),
             kv("error", deleted.error().display()));
      }
    }
  }
  if (removed != 0) QLOG(info, kCoreUnlinkLog, "hidden copy sweep: removed leftover internal copies", kv("count", removed));
  co_return removed;
}

base::JoinHandle<void> spawn_hidden_copy_sweep(const FuseDispatcher& d) {
  const auto cutoff = base::system_now() - kHiddenSweepGrace;
  auto sweep = [](FuseDispatcher d, std::chrono::system_clock::time_point cutoff) -> awaitable<void> {
    co_await sweep_hidden_copies(d, cutoff);
  };
  return base::spawn(d.bridge->runtime(), sweep(d, cutoff));
}

}  // namespace qoz::fs
