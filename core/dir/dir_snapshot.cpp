#include "core/dir/dir_snapshot.hpp"

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/dir/core_dir.hpp"
#include "core/dir/core_dir_services.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

namespace {

using base::log::kv;

bool same_key(const ChildRecord& a, const ChildRecord& b) {
  if (!a.key || !b.key) return !a.key && !b.key;
  return *a.key == *b.key;
}

bool is_dir(const ChildRecord& r) { return r.kind == kind::directory; }

}  // namespace

std::string child_name_from_key(std::string_view entry_key, std::string_view dir_key) {
  std::string_view name = entry_key;
  if (name.starts_with(dir_key)) name.remove_prefix(dir_key.size());
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return std::string(name);
}

std::optional<ChildRecord> child_record_from_listed_entry(const bridge::ListedEntry& entry) {
  if (!entry.attrs_present) return std::nullopt;
  ChildRecord r;
  r.crc64 = entry.crc64;
  if (!entry.etag.empty()) r.etag = entry.etag;
  r.listed_at = base::steady_now();
  r.size = entry.size < 1 ? 0 : static_cast<std::uint64_t>(entry.size);
  r.mtime = entry.mtime;
  r.user_meta = UserMetaMap(entry.user_meta.begin(), entry.user_meta.end());
  r.query_epoch = entry.query_epoch;
  r.key = make_text(entry.key);
  r.attrs_complete = entry.attrs_complete;
  r.own_attrs = entry.own_attrs;
  r.marker_known = entry.marker_known;
  std::optional<std::string> mode;
  if (auto it = entry.user_meta.find("mode"); it != entry.user_meta.end()) mode = it->second;
  r.kind = listed_entry_kind(entry.not_directory, mode);
  return r;
}

void merge_child_record(ChildSlot& slot, ChildRecord n) {
  if (!slot.record) {
    slot.record = std::move(n);
    return;
  }
  ChildRecord& e = *slot.record;
  if (same_key(e, n)) {
    if (e.marker_known != n.marker_known) {
      if (n.marker_known) e = std::move(n);
      return;
    }
    if (e.kind == n.kind && ((e.attrs_complete && !n.attrs_complete) || (e.etag && !n.etag))) return;
  }
  if (!is_dir(e)) {
    e = std::move(n);
  } else if (is_dir(n) && (!e.etag || n.etag)) {
    e = std::move(n);
  }
}

void record_listed_entry(std::uint64_t dir, const std::string& name, const bridge::ListedEntry& entry,
                         ChildMap& children) {
  if (auto record = child_record_from_listed_entry(entry)) {
    merge_child_record(children[name], std::move(*record));
  } else if (entry.is_common_prefix) {
    children[name].prefix_seen = true;
  } else {
    QLOG(warn, kOpsDirLog, "populate_dir_children: object LIST entry missing attrs", kv("parent", dir),
         kv("name", name), kv("key", entry.key));
  }
}

std::optional<ChildRecord> child_to_materialize(ChildSlot& slot) {
  if (!slot.record) return std::nullopt;
  if (slot.prefix_seen && !is_dir(*slot.record)) return std::nullopt;
  return std::move(slot.record);
}

bool inode_is_plain(const Inode& inode) {
  return inode.kind() == kind::file && !inode.marked() && inode.content_state.load() < content::settled;
}

void link_listed_attrs(Inode& inode, const std::shared_ptr<ListedAttrs>& record) {
  if (inode.marked()) {
    record->current.store(false);
    return;
  }
  std::lock_guard lock(inode.weak_refs_mutex);
  if (inode.listed_links_closed) {
    // The inode has left the table: nothing would tell the record when it stops matching.
    record->current.store(false);
    return;
  }
  std::erase_if(inode.listed_links, [](const std::weak_ptr<ListedAttrs>& w) { return w.expired(); });
  inode.listed_links.push_back(record);
}

std::expected<ListingSnapshotEntry, FsError> materialize_listed_child(const FuseDispatcher& d, std::uint64_t dir,
                                                                      const std::string& name,
                                                                      std::optional<ChildRecord> record,
                                                                      std::uint64_t generation,
                                                                      const SharedText& dir_key) {
  InodeTable& table = *d.inode_table;
  auto listed = std::make_shared<ListedAttrs>();
  listed->dir_key = dir_key;
  listed->listed_generation = generation;
  ChildObservation obs;
  const std::uint8_t listed_kind = record ? record->kind : kind::directory;
  if (record) {
    listed->crc64 = record->crc64;
    listed->etag = record->etag;
    listed->listed_at = record->listed_at;
    listed->size = record->size;
    listed->mtime = record->mtime;
    listed->query_epoch = record->query_epoch;
    listed->key = record->key;
    listed->user_meta = record->user_meta;
    listed->attrs_complete = record->attrs_complete;
    listed->own_attrs = record->own_attrs;
    obs.attrs = AttrSnapshot{record->crc64, record->etag, record->listed_at, record->size, record->mtime};
    obs.query_epoch = record->query_epoch;
    obs.observed_key = record->key;
    obs.settle = true;
    obs.kind = record->kind;
    obs.writers = open_writers_query(d);
  } else {
    // A folder known by name alone: seen now, nothing settled, no local identity kept; an inode
    // that already stands for it keeps its attributes, a new one starts with these.
    listed->listed_at = base::steady_now();
    listed->mtime = base::filetime_from_system(base::system_now());
    listed->query_epoch = current_publish_epoch();
    obs.attrs.refreshed = listed->listed_at;
    obs.attrs.mtime = listed->mtime;
    obs.query_epoch = listed->query_epoch;
    obs.settle = false;
    obs.apply_attrs = false;
    obs.kind = kind::directory;
  }
  ListingSnapshotEntry entry{name, 0, listed, listed_kind};

  const bool name_only = !record;
  auto made = materialize_child_entry(table, dir, name, std::move(obs), [&d, name_only](std::uint64_t ino) {
    return !name_only && inode_busy_state(*d.handle_table, *d.inode_table, ino);
  });
  if (!made) {
    if (made.error().is_errno() && made.error().number() == err::enospc) {
      // The table is at its cap: the name is still listed, without an inode.
    } else {
      return std::unexpected(made.error());
    }
  } else {
    entry.ino = made->ino;
    for (std::uint64_t replaced : made->replaced_inos) d.handle_table->revoke_inode_handles(replaced);
    if (InodeRef child = table.find_inode(made->ino)) {
      entry.kind = child->kind();
      if (record && record->own_attrs && (record->attrs_complete || !record->user_meta.empty())) {
        // The listed metadata (owner, mode, times) under the stale-observation rule; a complete
        // entry without any is known to have none, so the child needs no request of its own.
        const bool plain = inode_is_plain(*child);
        observe_child_if_fresh(*child, made->query_epoch, record->user_meta, record->attrs_complete, plain);
      } else if (record && made->query_epoch != record->query_epoch) {
        // Another client's version became the child's without its metadata: the owner, mode and
        // times still cached are the earlier version's, so they expire and the next stat reads
        // the object's own.
        observe_if_fresh(*child, made->query_epoch,
                         [](InodeState& s) { s.refreshed = base::steady_now() - kAttrInvalidationAge; });
      }
      if (made->refreshed || !listed->user_meta) {
        AttrSnapshot effective;
        {
          std::shared_lock lock(child->state_lock);
          effective = effective_attr_snapshot(child->state);
        }
        listed->crc64 = effective.crc64;
        listed->etag = effective.etag;
        listed->listed_at = effective.refreshed;
        listed->size = effective.size;
        listed->mtime = effective.mtime;
        if (listed->key) listed->key = child->current_key();
      } else {
        listed->current.store(false);
      }
      link_listed_attrs(*child, listed);
    }
  }
  std::vector<std::uint64_t> evicted;
  table.drain_pending_evictions(evicted);
  for (std::uint64_t e : table.take_purge_queue()) push_unique_ino(evicted, e);
  for (std::uint64_t e : evicted) d.locks->purge_inode_entries(e);
  return entry;
}

std::expected<void, FsError> reconcile_stale_children(const FuseDispatcher& d, std::uint64_t dir,
                                                      const std::unordered_set<std::string>& kept,
                                                      bool instance_root) {
  std::vector<std::pair<std::string, std::uint64_t>> removed;
  if (!instance_root) {
    auto pending = d.pending_deletes;
    ReconcileContext ctx{*d.inode_table, *d.handle_table,
                         [pending](const std::string& key) { return pending->contains(key); }};
    ReconcileCounters counters;
    removed = reconcile_dir_children(ctx, dir, kept, counters);
  } else {
    for (const auto& child : d.inode_table->dir_child_entries(dir)) {
      if (!kept.empty() && kept.contains(child.name)) continue;
      if (child.kind != kind::directory) {
        return std::unexpected(FsError::internal("JOV instance root contains a non-directory inode"));
      }
      for (std::uint64_t evicted : detach_dir_inode(*d.inode_table, child.ino)) {
        d.directory_names->remove(evicted, false, 0);
        d.locks->purge_inode_entries(evicted);
      }
      if (d.inode_table->find_child_ino(dir, child.name) != child.ino) removed.emplace_back(child.name, child.ino);
    }
  }
  if (!removed.empty()) {
    QLOG(debug, kOpsDirLog, "populate_dir_children: reconciled stale children", kv("parent", dir),
         kv("removed", removed.size()));
    for (const auto& [name, ino] : removed) {
      QLOG(trace, kOpsDirLog, "populate_dir_children: stale child removed from local namespace", kv("parent", dir),
           kv("name", name), kv("ino", ino));
    }
  }
  return {};
}

std::shared_ptr<const ListingSnapshot> build_listing_snapshot(const FuseDispatcher& d, std::uint64_t dir,
                                                             std::vector<ListingSnapshotEntry> entries) {
  std::unordered_map<std::string, ListingSnapshotEntry> by_name;
  by_name.reserve(entries.size());
  for (auto& e : entries) {
    std::string name = e.name;
    by_name.insert_or_assign(std::move(name), std::move(e));
  }
  for (auto& [name, ino, local_kind] : d.inode_table->dir_children(dir)) {
    InodeRef local = d.inode_table->find_inode(ino);
    if (!local) continue;
    auto [it, inserted] = by_name.try_emplace(name, ListingSnapshotEntry{name, 0, nullptr, local_kind});
    ListingSnapshotEntry& e = it->second;
    if (e.kind != local_kind || inode_is_plain(*local)) e.listed.reset();
    e.ino = ino;
    e.kind = local_kind;
  }
  auto snapshot = std::make_shared<ListingSnapshot>();
  snapshot->entries.reserve(by_name.size());
  for (auto& [name, e] : by_name) snapshot->entries.push_back(std::move(e));
  std::stable_sort(snapshot->entries.begin(), snapshot->entries.end(),
                   [](const ListingSnapshotEntry& a, const ListingSnapshotEntry& b) { return a.name < b.name; });
  return snapshot;
}

void store_dir_listing_snapshot(InodeTable& table, std::uint64_t dir, std::uint64_t generation,
                                std::shared_ptr<const ListingSnapshot> snapshot) {
  auto rec = table.lock_dir_record(dir, false);
  if (!rec) return;
  if (rec->invalidations != generation) {
    rec->listing.reset();
    return;
  }
  std::uint64_t dirs = 0;
  for (const auto& e : snapshot->entries) dirs += e.kind == kind::directory;
  rec->subdir_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(dirs, std::numeric_limits<std::uint32_t>::max()));
  rec->children_changed = 0;
  if (rec->listing) rec->listing->complete = true;
  rec->snapshot = std::move(snapshot);
}

std::optional<std::uint64_t> dir_generation(InodeTable& table, std::uint64_t dir) {
  auto cell = table.dir_record(dir);
  if (!cell) return std::nullopt;
  std::shared_lock lock(cell->mutex);
  return cell->record.invalidations;
}

void mark_dir_listing_fresh(InodeTable& table, std::uint64_t dir) {
  if (!table.directory_prefix(dir)) return;
  auto rec = table.lock_dir_record(dir, true);
  if (!rec) return;
  const bool complete = rec->snapshot ? true : rec->children_changed == 0;
  rec->listing = DirListing{base::steady_now(), complete};
  ++rec->generation;
}

void apply_listing_entry_to_dir_inode(const FuseDispatcher& d, std::uint64_t dir, const bridge::ListedEntry& entry) {
  if (!entry.own_attrs || !entry.attrs_present || entry.not_directory) return;
  InodeRef inode = d.inode_table->find_inode(dir);
  if (!inode) return;
  std::optional<std::string> etag;
  if (!entry.etag.empty()) etag = entry.etag;
  AttrSnapshot observation{entry.crc64, std::move(etag), base::steady_now(), 0, entry.mtime};
  observe_refresh_if_fresh(*inode, entry.query_epoch, std::move(observation),
                           UserMetaMap(entry.user_meta.begin(), entry.user_meta.end()), true, entry.attrs_complete);
}

}  // namespace qoz::fs
