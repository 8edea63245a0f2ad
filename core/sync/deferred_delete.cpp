#include "core/sync/deferred_delete.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "core/sync/copy_delete_retries.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/scheduler/sync_drive.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using base::log::kv;

awaitable<std::expected<void, FsError>> delete_task(std::shared_ptr<bridge::NCBridge> bridge, std::string key,
                                                   std::string etag) {
  co_return co_await bridge->delete_object(std::move(key), std::move(etag));
}

awaitable<std::expected<std::optional<bridge::ObjectStatus>, FsError>> status_task(
    std::shared_ptr<bridge::NCBridge> bridge, std::string key) {
  co_return co_await bridge->get_file_status(std::move(key));
}

bool owns_hidden_copy(const Inode& inode, const std::string& key) {
  const auto copy = inode.internal_copy.get();
  return copy && copy->key == key;
}

// What the service holds under the inode's own hidden copy `key`: its etag, nothing when the copy
// is gone, or the failure text when the service could not be asked.
awaitable<std::expected<std::optional<std::string>, std::string>> hidden_copy_etag(const FuseDispatcher& d,
                                                                                   const std::string& key) {
  auto joined = co_await spawn_awaited(d.bridge->runtime(), status_task(d.bridge, key)).join();
  if (!joined) co_return std::unexpected(std::string("status task dropped"));
  if (!*joined) co_return std::unexpected(joined->error().display());
  if (!**joined) co_return std::optional<std::string>{};
  if (!(**joined)->etag) co_return std::unexpected(std::string("hidden copy without etag"));
  co_return *(**joined)->etag;
}

// The object is gone from the service: the tombstones naming the inode go, and so do the parent's
// listing and names, taken while the tombstone hid the key, so that the next readdir or lookup of
// the parent asks the service again. Nothing keeps the inode from eviction any more; the inodes
// whose eviction waited are examined now and those evicted leave the dispatcher's maps.
void finish_deferred_delete(const FuseDispatcher& d, std::uint64_t ino, Inode& inode) {
  d.pending_deletes->remove_matching(ino);
  const std::uint64_t parent = inode.parent_ino();
  d.inode_table->invalidate_dir_listing(parent);
  d.directory_names->remove(parent, false, 0);
  inode.eviction_hold.store(0);
  std::vector<std::uint64_t> evicted;
  d.inode_table->drain_pending_evictions(evicted);
  for (std::uint64_t gone : evicted) d.locks->purge_inode_entries(gone);
}

}  // namespace

std::optional<std::string> read_delete_etag(const Inode& inode) {
  std::shared_lock lock(inode.delete_etag_lock);
  return inode.delete_etag;
}

void store_delete_etag(Inode& inode, std::optional<std::string> etag) {
  std::unique_lock lock(inode.delete_etag_lock);
  inode.delete_etag = std::move(etag);
}

std::optional<std::string> pending_delete_etag(const FuseDispatcher& d, const std::string& key) {
  auto owner = d.pending_deletes->owner(key);
  if (!owner || *owner == 0) return std::nullopt;
  InodeRef inode = d.inode_table->find_inode(*owner);
  if (!inode) return std::nullopt;
  auto etag = read_delete_etag(*inode);
  if (!etag || etag->empty()) return std::nullopt;
  return etag;
}

awaitable<void> deferred_conditional_delete(FuseDispatcher d, std::uint64_t ino, InodeRef inode) {
  const std::string key = *inode->current_key();
  if (d.pending_deletes->owner(key) != ino) co_return;
  auto etag = read_delete_etag(*inode);
  if (!etag || etag->empty()) {
    QLOG(warn, kCoreSyncLog, "release: deferred delete has no etag — retaining tombstone", kv("ino", ino), kv("key", key));
    co_return;
  }
  base::Duration backoff = kDeferredDeleteFirstBackoff;
  std::string last_error;
  for (int attempt = 1; attempt <= kDeferredDeleteAttempts; ++attempt) {
    QLOG(debug, kCoreSyncLog, "release: CAS deferred delete", kv("ino", ino), kv("key", key), kv("etag", *etag),
         kv("attempt", attempt));
    auto joined = co_await spawn_awaited(d.bridge->runtime(), delete_task(d.bridge, key, *etag)).join();
    if (joined && (*joined || is_errno(joined->error(), err::enoent))) {
      QLOG(debug, kCoreSyncLog, "deferred delete succeeded", kv("key", key));
      finish_deferred_delete(d, ino, *inode);
      co_return;
    }
    if (joined && is_errno(joined->error(), err::estale)) {
      if (!owns_hidden_copy(*inode, key)) {
        // Someone else's object holds the key now: it stays, and so does nobody's tombstone.
        QLOG(debug, kCoreSyncLog, "deferred delete: 412 etag mismatch", kv("key", key));
        d.pending_deletes->remove_matching(ino);
        co_return;
      }
      // The inode's own hidden copy: no one else writes that key, so a newer etag is a commit of
      // the file's last writes (a flush or fsync after the unlink). The copy goes all the same;
      // a status the service could not answer is a failure to retry, never a reason to keep it.
      auto current = co_await hidden_copy_etag(d, key);
      if (current && !*current) {
        QLOG(debug, kCoreSyncLog, "deferred delete succeeded", kv("key", key));
        finish_deferred_delete(d, ino, *inode);
        co_return;
      }
      if (current && **current != *etag) {
        QLOG(debug, kCoreSyncLog, "deferred delete: hidden copy rewritten since the unlink", kv("key", key));
        etag = std::move(**current);
        continue;
      }
      last_error = current ? std::string("etag mismatch on an unchanged copy") : current.error();
    } else {
      last_error = joined ? joined->error().display() : std::string("delete task dropped");
    }
    if (attempt == kDeferredDeleteAttempts) break;
    QLOG(warn, kCoreSyncLog, "deferred delete transient failure — retry after backoff", kv("key", key), kv("attempt", attempt),
         kv("error", last_error),
         kv("backoff_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()));
    co_await base::sleep_for(backoff);
    backoff = std::min<base::Duration>(backoff * 2, kDeferredDeleteMaxBackoff);
  }
  if (owns_hidden_copy(*inode, key) && d.copy_delete_retries) {
    // The file's own hidden copy: nothing else will remove it soon, so its delete stays owed and
    // is retried in the background and at unmount.
    QLOG(warn, kCoreSyncLog, "deferred delete of a hidden copy failed — retried in the background", kv("ino", ino),
         kv("key", key), kv("attempts", kDeferredDeleteAttempts), kv("last_error", last_error));
    d.copy_delete_retries->add(key, *etag);
    d.pending_deletes->remove_matching(ino);
    co_return;
  }
  QLOG(warn, kCoreSyncLog, "deferred delete abandoned after retries — unhiding key", kv("ino", ino),
       kv("attempts", kDeferredDeleteAttempts), kv("last_error", last_error));
  d.pending_deletes->remove_matching(ino);
}

}  // namespace qoz::fs
