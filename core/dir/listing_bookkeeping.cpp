#include "core/dir/listing_bookkeeping.hpp"

#include <algorithm>
#include <limits>

#include "core/inode_table/local_change.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/inode_table/write_session.hpp"

namespace qoz::fs {
namespace {
std::uint64_t sat_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }
}  // namespace

bool dir_listing_stale(InodeTable& table, std::uint64_t dir, std::chrono::nanoseconds ttl) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl);
  const auto nanos = static_cast<std::uint32_t>((ttl - secs).count());
  return !table.dir_listing_fresh(dir, static_cast<std::uint64_t>(secs.count()), nanos);
}

std::uint8_t listed_entry_kind(bool is_object, const std::optional<std::string>& mode_text) {
  if (!is_object) return kind::directory;
  if (!mode_text) return kind::file;
  auto mode = parse_meta_int(*mode_text);
  if (!mode) return kind::file;
  switch (*mode & 0170000) {
    case 0010000: return kind::fifo;
    case 0020000: return kind::char_device;
    case 0060000: return kind::block_device;
    case 0120000: return kind::symlink;
    case 0140000: return kind::socket;
    default: return kind::file;
  }
}

bool has_unflushed_write_handle(const FileHandleTable& handles, std::uint64_t ino) {
  for (std::uint64_t fh : handles.handles_for_inode(ino)) {
    auto record = handles.lookup_handle(fh);
    if (!record) continue;
    const HandleKind k = record->resource.kind;
    if ((k == HandleKind::SeqWrite || k == HandleKind::RandomWrite) &&
        record->flushed_generation.load() < record->write_generation.load()) {
      return true;
    }
  }
  return false;
}

bool inode_has_local_changes(const FileHandleTable& handles, InodeTable& table, std::uint64_t ino) {
  if (has_unflushed_write_handle(handles, ino)) return true;
  InodeRef inode = table.find_inode(ino);
  if (!inode) return false;
  std::shared_lock lock(inode->state_lock);
  return attr_record_unconfirmed(inode->state);
}

std::uint8_t reconcile_child_inode(const ReconcileContext& ctx, std::uint64_t child) {
  if (InodeRef inode = ctx.table.find_inode(child)) {
    if (inode->open_count.load() != 0) return 1;
    if (!inode->is_dir() && !inode->marked() && inode->content_state.load() < content::settled) return 1;
    if (inode->unlinked()) return 1;
    bool unconfirmed;
    {
      std::shared_lock lock(inode->state_lock);
      unconfirmed = attr_record_unconfirmed(inode->state);
    }
    if (unconfirmed) return 2;
    if (ctx.key_pending_delete && ctx.key_pending_delete(*inode->current_key())) return 1;
  }
  if (has_unflushed_write_handle(ctx.handles, child)) return 2;
  if (ctx.handles.open_handle_count(child) != 0) return 1;
  return 0;
}

std::vector<std::pair<std::string, std::uint64_t>> reconcile_dir_children(
    const ReconcileContext& ctx, std::uint64_t dir, const std::unordered_set<std::string>& listed,
    ReconcileCounters& counters) {
  std::vector<std::pair<std::string, std::uint64_t>> children;
  if (auto cell = ctx.table.dir_record(dir)) {
    std::shared_lock lock(cell->mutex);
    children.assign(cell->record.children.begin(), cell->record.children.end());
  }
  std::vector<std::pair<std::string, std::uint64_t>> queued;
  for (auto& [name, ino] : children) {
    if (!listed.empty() && listed.contains(name)) continue;
    switch (reconcile_child_inode(ctx, ino)) {
      case 1:
        counters.kept = sat_inc(counters.kept);
        break;
      case 2:
        counters.kept_newer = sat_inc(counters.kept_newer);
        break;
      default:
        queued.emplace_back(name, ino);
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> removed;
  if (queued.empty()) return removed;
  if (auto rec = ctx.table.lock_dir_record(dir, false)) {
    for (auto& [name, ino] : queued) {
      auto it = rec->children.find(name);
      if (it == rec->children.end() || it->second != ino) continue;
      rec->children.erase(it);
      removed.emplace_back(name, ino);
    }
    if (!removed.empty()) ++rec->generation;
  }
  for (auto& [name, ino] : removed) {
    std::vector<std::uint64_t> evicted;
    ctx.table.maybe_evict_inode(ino, evicted);
    ctx.table.drain_pending_evictions(evicted);
  }
  return removed;
}

bool unlink_child_entry(InodeTable& table, std::uint64_t ino) {
  InodeRef inode = table.find_inode(ino);
  if (!inode) return false;
  auto location = inode->current_location();
  auto rec = table.lock_dir_record(location->parent, false);
  if (!rec) return false;
  auto it = rec->children.find(*location->name);
  if (it == rec->children.end() || it->second != ino) return false;
  rec->children.erase(it);
  ++rec->generation;
  rec->snapshot.reset();
  ++rec->invalidations;
  if (inode->is_dir() && rec->subdir_count > 0) --rec->subdir_count;
  return true;
}

void detach_inode_from_parent(KindChanged& registration, const Inode& old_inode) {
  InodeTable& table = *registration.table;
  const Inode& inode = *registration.inode;
  const auto location = inode.current_location();
  {
    auto rec = table.lock_dir_record(location->parent, true);
    table.adjust_parent_subdir_count(*rec, *location->name, inode.kind());
    rec->children.insert_or_assign(*location->name, registration.ino);
    ++rec->generation;
  }
  table.key_index_remove_if(*old_inode.current_key(), old_inode.ino());
  if (inode.is_dir()) {
    table.key_index_set(*location->key, registration.ino);
    (void)table.lock_dir_record(registration.ino, true);
  }
  registration.done = true;
}

boost::asio::awaitable<std::expected<std::vector<std::shared_ptr<bridge::RandomReadWriteStream>>, FsError>>
unlink_release_stream(InodeRef inode, SharedSessionCheck check_shared_session) {
  const std::string key = *inode->current_key();
  std::vector<WriteEntityRef> entities;
  if (auto registry = inode->write_entities.get()) {
    std::lock_guard lock(registry->mutex);
    entities = registry->entities;
  }
  std::vector<std::shared_ptr<bridge::RandomReadWriteStream>> streams;
  auto add = [&](std::shared_ptr<bridge::RandomReadWriteStream> s) {
    if (s && std::find(streams.begin(), streams.end(), s) == streams.end()) streams.push_back(std::move(s));
  };
  for (auto& entity : entities) {
    const auto c = entity->snapshot();
    if (c.state != entity_state::open || c.stopped || c.sessions == 0) continue;
    if (entity->key() == key) add(entity->stream());
  }
  entities.clear();
  if (check_shared_session) {
    auto shared = co_await check_shared_session(key);
    if (!shared) co_return std::unexpected(shared.error());
    add(std::move(*shared));
  }
  co_return streams;
}

}  // namespace qoz::fs
