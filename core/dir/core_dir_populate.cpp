#include "core/dir/core_dir_populate.hpp"

#include <limits>
#include <unordered_set>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "core/dispatcher/delete_checks.hpp"
#include "core/dir/dir_snapshot.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/lookup/namespace_visibility.hpp"
#include "core/dispatcher/rename_barrier.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

namespace {

using base::log::kv;
using boost::asio::awaitable;
using SnapshotResult = std::expected<std::shared_ptr<const ListingSnapshot>, FsError>;

constexpr std::string_view kStats = "populate_dir_children";

bool instance_root(const FuseDispatcher& d, std::uint64_t ino) { return ino == kRootIno && !d.bridge->has_namespace(); }

std::uint64_t elapsed_ms(base::SteadyTime start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::steady_now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The listing, awaited in place; nothing when it threw.
awaitable<std::optional<std::expected<bridge::DirectoryListing, FsError>>> list_directory(
    std::shared_ptr<bridge::NCBridge> bridge, std::string key, ContextCapture capture) {
  try {
    auto call = bridge->bridge_list_directory(std::move(key), std::move(capture));
    co_return co_await std::move(call);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

bool dir_listing_needs_refresh(const FuseDispatcher& d, std::uint64_t ino) {
  if (instance_root(d, ino) && d.bridge->keeps_space_snapshot()) {
    // The snapshot's generation is its stamp; the applied generation is the stamp of the last
    // root listing this mount used.
    const auto generation = d.bridge->space_snapshot_generation();
    return !generation || *generation != d.bridge->applied_space_generation();
  }
  return dir_listing_stale(*d.inode_table, ino, d.options->readdir_cache_ttl.to_chrono());
}

awaitable<SnapshotResult> populate_dir_children(const FuseDispatcher& d, std::uint64_t ino, ContextCapture capture) {
  // 1. The directory's key under its shared namespace lock (a rename moving it is waited out).
  const std::function<std::expected<std::string, FsError>()> own_key = [&]() -> std::expected<std::string, FsError> {
    auto prefix = d.inode_table->directory_prefix(ino);
    if (!prefix) return std::unexpected(to_fs_error(prefix.error()));
    return std::string(**prefix);
  };
  auto guarded = co_await path_key_with_parent_guard_retry(d, ino, own_key);
  if (!guarded) co_return std::unexpected(guarded.error());
  const SharedText dir_key = make_text(std::move(guarded->key));

  // 2. Single flight.
  auto flight = d.locks->dir_populate_entry(ino);
  auto flight_guard = co_await base::Mutex::lock_owned(flight);

  // 3. Freshness.
  if (!dir_listing_needs_refresh(d, ino)) {
    if (auto stored = d.inode_table->dir_listing_snapshot(ino)) {
      d.stats->record("cache_hit", "singleflight");
      co_return stored;
    }
    d.inode_table->invalidate_dir_listing(ino);
  }

  // 4. Preparation.
  const std::uint64_t generation = dir_generation(*d.inode_table, ino).value_or(0);
  const bool at_instance_root = instance_root(d, ino);
  std::optional<DirectoryNamesFill> names_fill;
  if (!at_instance_root) names_fill.emplace(d.directory_names->begin_fill(ino));
  const std::unordered_set<std::string> pending = d.pending_deletes->keys_under(*dir_key);

  // 5. The listing.
  const auto started = base::steady_now();
  auto listed = co_await list_directory(d.bridge, *dir_key, std::move(capture));
  if (!listed || !*listed) {
    d.stats->record("list_failed", listed ? "nc_error" : "task_dropped");
    d.stats->record("list_failed", std::to_string(elapsed_ms(started)));
    co_return std::unexpected(listed ? listed->error() : FsError::internal("walk_dir task dropped"));
  }
  bridge::DirectoryListing* listing = &**listed;
  d.stats->record("list_success", "ok");
  d.stats->record("list_success", std::to_string(listing->entries.size()));
  d.stats->record("list_success", std::to_string(elapsed_ms(started)));

  // 6. The entries, in service order.
  ChildMap children;
  std::unordered_set<std::string> kept;
  for (const auto& entry : listing->entries) {
    if (is_hidden_key(d, entry.key)) continue;
    std::string name = child_name_from_key(entry.key, *dir_key);
    if (name.empty()) {
      apply_listing_entry_to_dir_inode(d, ino, entry);
      continue;
    }
    // A name that cannot be a child (".", "..", a further "/" or a NUL) is never materialised.
    if (!observed_child_name(name)) continue;
    if (d.pending_deletes->contains(entry.key) || pending.contains(entry.key)) {
      QLOG(debug, kOpsDirLog, "populate_dir_children: skipping pending-delete object", kv("parent", ino),
           kv("name", name), kv("key", entry.key));
      kept.insert(std::move(name));
      continue;
    }
    if (!entry.is_common_prefix || folders_stand_alone(d)) {
      record_listed_entry(ino, name, entry, children);
      continue;
    }
    std::string prefix_key = with_trailing_slash(entry.key);
    auto visible = co_await probe_implicit_directory(d, prefix_key, pending);
    if (!visible) {
      QLOG(warn, kOpsDirLog, "populate_dir_children: failed to verify common prefix", kv("parent", ino),
           kv("name", name), kv("key", prefix_key), kv("error", visible.error().display()));
      d.stats->record("list_failed", "common_prefix_probe_failed");
      co_return std::unexpected(visible.error());
    }
    if (!*visible) {
      QLOG(debug, kOpsDirLog, "populate_dir_children: skipping tombstone-only common prefix", kv("parent", ino),
           kv("name", name), kv("key", prefix_key));
      continue;
    }
    record_listed_entry(ino, name, entry, children);
  }

  // 7. Children.
  std::vector<ListingSnapshotEntry> entries;
  entries.reserve(children.size());
  for (auto& [name, slot] : children) {
    auto made = materialize_listed_child(d, ino, name, child_to_materialize(slot), generation, dir_key);
    if (!made) co_return std::unexpected(made.error());
    entries.push_back(std::move(*made));
    kept.insert(name);
  }
  children.clear();

  // 8. Local children the listing no longer shows.
  if (auto reconciled = reconcile_stale_children(d, ino, kept, at_instance_root); !reconciled) {
    co_return std::unexpected(reconciled.error());
  }

  // 9-11. The snapshot, the names cache, the store.
  auto snapshot = build_listing_snapshot(d, ino, std::move(entries));
  if (names_fill) {
    std::vector<std::string> names = directory_names_seed(d, ino);
    names.reserve(names.size() + snapshot->entries.size());
    for (const auto& e : snapshot->entries) names.push_back(e.name);
    d.directory_names->finish_fill(*names_fill, std::move(names));
  }
  mark_dir_listing_fresh(*d.inode_table, ino);
  store_dir_listing_snapshot(*d.inode_table, ino, generation, snapshot);
  if (listing->generation) d.bridge->raise_applied_space_generation(*listing->generation);
  co_return snapshot;
}

}  // namespace qoz::fs
