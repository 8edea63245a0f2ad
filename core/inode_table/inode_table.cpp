#include "core/inode_table/inode_table.hpp"

#include <limits>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <tbb/concurrent_hash_map.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

using InodeMap = tbb::concurrent_hash_map<std::uint64_t, InodeRef>;
using DirMap = tbb::concurrent_hash_map<std::uint64_t, std::shared_ptr<DirRecordCell>>;
using KeyMap = tbb::concurrent_hash_map<std::string, std::uint64_t>;

std::string with_trailing_slash(const std::string& key) {
  if (!key.empty() && key.back() == '/') return key;
  return key + "/";
}

}  // namespace

struct InodeTable::Maps {
  InodeMap inodes;
  DirMap dirs;
  KeyMap keys;
};

// Least recently touched first; touch, pop and remove in constant time.
class InodeTable::Candidates {
 public:
  void touch(std::uint64_t ino) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(ino); it != index_.end()) order_.erase(it->second);
    order_.push_back(ino);
    index_[ino] = std::prev(order_.end());
  }
  std::optional<std::uint64_t> pop() {
    std::lock_guard lock(mutex_);
    if (order_.empty()) return std::nullopt;
    const std::uint64_t ino = order_.front();
    order_.pop_front();
    index_.erase(ino);
    return ino;
  }
  void remove(std::uint64_t ino) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(ino); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }
  bool contains(std::uint64_t ino) const {
    std::lock_guard lock(mutex_);
    return index_.contains(ino);
  }

 private:
  mutable std::mutex mutex_;
  std::list<std::uint64_t> order_;
  std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> index_;
};

void push_unique_ino(std::vector<std::uint64_t>& list, std::uint64_t ino) {
  if (std::find(list.begin(), list.end(), ino) == list.end()) list.push_back(ino);
}

InodeTable::InodeTable(InodeTableOptions options)
    : options_(std::move(options)),
      maps_(std::make_unique<Maps>()),
      candidates_(std::make_unique<Candidates>()) {
  AttrSnapshot root_obs;
  root_obs.refreshed = base::steady_now();
  root_obs.mtime = base::filetime_from_system(base::system_now());
  auto root = std::make_shared<Inode>(
      kRootIno, InodeLocation{make_text(options_.mount_prefix), make_text(""), kRootIno},
      kind::directory, root_obs);
  maps_->inodes.insert({kRootIno, root});
  maps_->keys.insert({options_.mount_prefix, kRootIno});
  maps_->dirs.insert({kRootIno, std::make_shared<DirRecordCell>()});
}

InodeTable::~InodeTable() = default;

// --- Inode map -------------------------------------------------------------------------------

InodeRef InodeTable::find_inode(std::uint64_t ino) const {
  InodeMap::const_accessor acc;
  if (!maps_->inodes.find(acc, ino)) return nullptr;
  return acc->second;
}

InodeRef InodeTable::get_inode(std::uint64_t ino) {
  InodeRef inode = find_inode(ino);
  if (inode && inode->kernel_refcount.load() == 0 && inode->open_count.load() == 0) {
    candidates_->touch(ino);
  }
  return inode;
}

std::uint64_t InodeTable::inode_count() const { return maps_->inodes.size(); }

std::vector<InodeRef> InodeTable::all_inodes() const {
  std::vector<InodeRef> out;
  for (const auto& [ino, inode] : maps_->inodes) out.push_back(inode);
  return out;
}

std::optional<std::uint64_t> InodeTable::allocate_inode_number() {
  for (;;) {
    if (inode_count() >= options_.max_inode_num) return std::nullopt;
    std::uint64_t g = next_ino_.load();
    if (next_ino_.compare_exchange_weak(g, g + 1)) return g;
  }
}

void InodeTable::insert_inode(InodeRef inode) {
  InodeMap::accessor acc;
  maps_->inodes.insert(acc, inode->ino());
  acc->second = std::move(inode);
}

std::uint64_t InodeTable::parent_of(std::uint64_t ino) const {
  InodeRef inode = find_inode(ino);
  return inode ? inode->parent_ino() : kRootIno;
}

void retire_snapshot_links(Inode& inode) {
  std::vector<std::weak_ptr<ListedAttrs>> links;
  {
    std::lock_guard lock(inode.weak_refs_mutex);
    inode.listed_links_closed = true;
    links.swap(inode.listed_links);
  }
  if (links.empty()) return;
  const bool marked = inode.marked();
  AttrSnapshot last;
  std::optional<UserMetaMap> meta;
  {
    std::shared_lock lock(inode.state_lock);
    last = effective_attr_snapshot(inode.state);
    if (inode.state.user_meta) meta = inode.state.user_meta->meta;
  }
  const auto same_meta = [&](const std::optional<UserMetaMap>& listed) {
    const bool listed_empty = !listed || listed->empty();
    const bool inode_empty = !meta || meta->empty();
    if (listed_empty || inode_empty) return listed_empty && inode_empty;
    return *listed == *meta;
  };
  for (const auto& link : links) {
    auto record = link.lock();
    if (!record) continue;
    // A listing entry stands in for the inode once it is gone only while it still describes it
    // whole: its attributes, the instant they were read, and the metadata that carries owner,
    // mode and times.
    const bool matches = record->crc64 == last.crc64 && record->etag == last.etag &&
                         record->listed_at == last.refreshed && record->size == last.size &&
                         record->mtime == last.mtime && same_meta(record->user_meta);
    if (marked || !matches) record->current.store(false);
  }
}

template <class Pred>
InodeRef InodeTable::remove_inode_if(std::uint64_t ino, Pred pred) {
  InodeMap::accessor acc;
  if (!maps_->inodes.find(acc, ino)) return nullptr;
  if (!pred(acc->second, acc->second.use_count())) return nullptr;
  InodeRef removed = acc->second;
  retire_snapshot_links(*removed);
  maps_->inodes.erase(acc);
  return removed;
}

InodeRef InodeTable::remove_unreferenced(std::uint64_t ino) {
  if (ino == kRootIno) return nullptr;
  return remove_inode_if(ino, [](const InodeRef& inode, long) {
    return inode->kernel_refcount.load() == 0 && inode->open_count.load() == 0 &&
           inode->eviction_hold.load() == 0 && inode->successor_refs.load() == 0;
  });
}

// --- Key index -------------------------------------------------------------------------------

std::optional<std::uint64_t> InodeTable::key_index_get(const std::string& key) const {
  KeyMap::const_accessor acc;
  if (!maps_->keys.find(acc, key)) return std::nullopt;
  return acc->second;
}

void InodeTable::key_index_set(const std::string& key, std::uint64_t ino) {
  KeyMap::accessor acc;
  maps_->keys.insert(acc, key);
  acc->second = ino;
}

void InodeTable::key_index_remove_if(const std::string& key, std::uint64_t ino) {
  KeyMap::accessor acc;
  if (maps_->keys.find(acc, key) && acc->second == ino) maps_->keys.erase(acc);
}

// --- Directories -----------------------------------------------------------------------------

std::expected<SharedText, InodeError> InodeTable::directory_prefix(std::uint64_t ino) const {
  InodeRef inode = find_inode(ino);
  if (!inode) return std::unexpected(InodeError::Stale);
  if (!inode->is_dir()) return std::unexpected(InodeError::NotDirectory);
  if (inode->marked()) return std::unexpected(InodeError::NotFound);
  SharedText key = inode->current_key();
  if (ino == kRootIno || (!key->empty() && key->back() == '/')) return key;
  return make_text(with_trailing_slash(*key));
}

std::shared_ptr<DirRecordCell> InodeTable::dir_record(std::uint64_t ino) const {
  DirMap::const_accessor acc;
  if (!maps_->dirs.find(acc, ino)) return nullptr;
  return acc->second;
}

DirRecordWriteLock InodeTable::lock_dir_record(std::uint64_t ino, bool create) {
  for (;;) {
    std::shared_ptr<DirRecordCell> cell;
    if (create) {
      DirMap::accessor acc;
      if (maps_->dirs.insert(acc, ino)) acc->second = std::make_shared<DirRecordCell>();
      cell = acc->second;
    } else {
      cell = dir_record(ino);
      if (!cell) return {};
    }
    std::unique_lock lock(cell->mutex);
    if (!cell->removed) return DirRecordWriteLock{std::move(cell), std::move(lock)};
  }
}

void InodeTable::remove_dir_record(DirRecordWriteLock& lock, std::uint64_t ino) {
  if (!lock) return;
  lock.cell->removed = true;
  DirMap::accessor acc;
  if (maps_->dirs.find(acc, ino) && acc->second == lock.cell) maps_->dirs.erase(acc);
}

std::optional<std::uint64_t> InodeTable::find_child_ino(std::uint64_t parent,
                                                        std::string_view name) const {
  auto cell = dir_record(parent);
  if (!cell) return std::nullopt;
  std::shared_lock lock(cell->mutex);
  if (!directory_prefix(parent)) return std::nullopt;
  auto it = cell->record.children.find(std::string(name));
  if (it == cell->record.children.end()) return std::nullopt;
  return it->second;
}

std::expected<SharedText, InodeError> InodeTable::verified_child_key(
    std::uint64_t parent, std::string_view name, std::uint8_t k,
    const SharedText& observed_key) const {
  auto prefix = directory_prefix(parent);
  if (!prefix) return std::unexpected(prefix.error());
  std::string built = fmt::format("{}{}{}", **prefix, name, k == kind::directory ? "/" : "");
  if (!observed_key) return make_text(std::move(built));
  const std::string& observed = *observed_key;
  std::string expected;
  if (k == kind::directory) {
    expected = with_trailing_slash(observed);
  } else {
    expected = observed;
    while (!expected.empty() && expected.back() == '/') expected.pop_back();
  }
  const bool name_ok = !name.empty() && name != "." && name != ".." &&
                       name.find('/') == std::string_view::npos &&
                       name.find('\0') == std::string_view::npos;
  if (name_ok && expected == built && observed.size() <= 1024) return observed_key;
  return std::unexpected(InodeError::Invalid);
}

std::vector<std::tuple<std::string, std::uint64_t, std::uint8_t>> InodeTable::dir_children(
    std::uint64_t ino) {
  std::vector<std::tuple<std::string, std::uint64_t, std::uint8_t>> out;
  if (!directory_prefix(ino)) return out;
  auto cell = dir_record(ino);
  if (!cell) return out;
  std::vector<std::pair<std::string, std::uint64_t>> children;
  {
    std::shared_lock lock(cell->mutex);
    children.assign(cell->record.children.begin(), cell->record.children.end());
  }
  for (auto& [name, child] : children) {
    if (InodeRef inode = find_inode(child)) out.emplace_back(name, child, inode->kind());
  }
  return out;
}

bool InodeTable::dir_has_children(std::uint64_t ino) {
  if (!directory_prefix(ino)) return false;
  auto cell = dir_record(ino);
  if (!cell) return false;
  std::shared_lock lock(cell->mutex);
  if (!cell->record.children.empty()) return true;
  return cell->record.snapshot && !cell->record.snapshot->entries.empty();
}

bool InodeTable::dir_listing_fresh(std::uint64_t ino, std::uint64_t ttl_seconds,
                                   std::uint32_t ttl_nanos) {
  if (!directory_prefix(ino)) return false;
  auto cell = dir_record(ino);
  if (!cell) return false;
  std::shared_lock lock(cell->mutex);
  const auto& listing = cell->record.listing;
  if (!listing || !listing->complete) return false;
  const auto elapsed = base::steady_now() - listing->at;
  const auto ttl = std::chrono::seconds(ttl_seconds) + std::chrono::nanoseconds(ttl_nanos);
  return elapsed < ttl;
}

std::vector<DirChildEntry> InodeTable::dir_child_entries(std::uint64_t ino) {
  std::vector<DirChildEntry> out;
  auto cell = dir_record(ino);
  if (!cell) return out;
  std::vector<std::pair<std::string, std::uint64_t>> children;
  {
    std::shared_lock lock(cell->mutex);
    children.assign(cell->record.children.begin(), cell->record.children.end());
  }
  for (auto& [name, child] : children) {
    InodeRef inode = find_inode(child);
    if (!inode) continue;
    out.push_back(DirChildEntry{cached_attrs(*inode), name, child, inode->kind(), inode->unlinked()});
  }
  return out;
}

std::optional<std::uint64_t> InodeTable::dir_local_mod_counter(std::uint64_t ino) const {
  auto cell = dir_record(ino);
  if (!cell) return std::nullopt;
  std::shared_lock lock(cell->mutex);
  return cell->record.invalidations;
}

std::shared_ptr<const ListingSnapshot> InodeTable::dir_listing_snapshot(std::uint64_t ino) const {
  auto cell = dir_record(ino);
  if (!cell) return nullptr;
  std::shared_lock lock(cell->mutex);
  if (!directory_prefix(ino)) return nullptr;
  return cell->record.snapshot;
}

void InodeTable::invalidate_dir_listing(std::uint64_t ino) {
  auto rec = lock_dir_record(ino, false);
  if (!rec) return;
  rec->listing.reset();
  rec->snapshot.reset();
  ++rec->generation;
  ++rec->invalidations;
}

void InodeTable::adjust_parent_subdir_count(DirRecord& record, std::string_view name,
                                            std::uint8_t incoming_kind) const {
  if (auto it = record.children.find(std::string(name)); it != record.children.end()) {
    InodeRef old = find_inode(it->second);
    if (old && old->is_dir() && record.subdir_count > 0) --record.subdir_count;
  }
  if (incoming_kind == kind::directory &&
      record.subdir_count < std::numeric_limits<std::uint32_t>::max()) {
    ++record.subdir_count;
  }
}

// --- Kernel references and opens -------------------------------------------------------------

InodeRef InodeTable::try_inc_kernel_ref(std::uint64_t ino, std::uint64_t n) {
  InodeRef granted;
  {
    // Raised while the entry is read-locked: a removal takes the entry's write lock and tests the
    // count after it, so the reference is never granted on an inode that already left the map.
    InodeMap::const_accessor acc;
    if (!maps_->inodes.find(acc, ino)) return nullptr;
    if (n == 0 || try_add_kernel_refs(*acc->second, n).first) granted = acc->second;
  }
  if (!granted) {
    QLOG(warn, kInodeTableLog, "try_inc_kernel_ref: refusing to grant ref — would overflow u64 kernel_refcount",
         base::log::kv("ino", ino), base::log::kv("nlookup", n));
  }
  return granted;
}

namespace {
// Lowers the count by n, clamping at 0; returns the previous value.
std::uint64_t lower_refcount(Inode& inode, std::uint64_t n) {
  std::uint64_t c = inode.kernel_refcount.load();
  while (!inode.kernel_refcount.compare_exchange_weak(c, c < n ? 0 : c - n)) {
  }
  return c;
}
}  // namespace

void InodeTable::dec_kernel_refcount(std::uint64_t ino, std::uint64_t n) {
  if (n == 0) return;
  std::uint64_t c = 0;
  {
    InodeMap::const_accessor acc;
    if (!maps_->inodes.find(acc, ino)) return;
    c = lower_refcount(*acc->second, n);
    if (n >= c && ino != kRootIno) candidates_->touch(ino);
  }
  if (c < n) {
    QLOG(warn, kInodeTableLog, "dec_kernel_refcount: rollback exceeds refcount, clamped to 0",
         base::log::kv("ino", ino), base::log::kv("nlookup", n), base::log::kv("prev", c));
  }
}

std::vector<std::uint64_t> InodeTable::forget(std::uint64_t ino, std::uint64_t n) {
  if (ino == kRootIno) {
    QLOG(warn, kInodeTableLog, "forget(FUSE_ROOT_ID) ignored — root inode is pinned",
         base::log::kv("nlookup", n));
    return {};
  }
  std::uint64_t c = 0;
  {
    InodeMap::const_accessor acc;
    if (!maps_->inodes.find(acc, ino)) return {};
    c = lower_refcount(*acc->second, n);
  }
  if (c < n) {
    QLOG(warn, kInodeTableLog, "forget: nlookup exceeds refcount, clamped to 0", base::log::kv("ino", ino),
         base::log::kv("nlookup", n), base::log::kv("prev", c));
  }
  if (n >= c) return release_and_maybe_evict(ino);
  return {};
}

std::vector<std::uint64_t> InodeTable::release_and_maybe_evict(std::uint64_t ino) {
  InodeRef inode = find_inode(ino);
  if (!inode) return {};
  auto location = inode->current_location();
  const bool marked = inode->marked();
  inode.reset();
  const auto child = find_child_ino(location->parent, *location->name);
  if (child == ino && !marked) {
    note_eviction_candidate(ino);
    return {};
  }
  std::vector<std::uint64_t> evicted;
  maybe_evict_inode(ino, evicted);
  drain_pending_evictions(evicted);
  return evicted;
}

InodeRef InodeTable::try_open_pin(std::uint64_t ino) {
  InodeRef inode = find_inode(ino);
  if (!inode) return nullptr;
  std::uint64_t c = inode->open_count.load();
  do {
    if (c == kCounterMax) {
      QLOG(warn, kInodeTableLog, "try_open_pin: refusing to pin — would overflow u64 open_count",
           base::log::kv("ino", ino));
      return nullptr;
    }
  } while (!inode->open_count.compare_exchange_weak(c, c + 1));
  return inode;
}

std::uint64_t InodeTable::dec_open_count(Inode& inode, std::uint64_t ino, std::uint64_t fh,
                                         std::string_view op) {
  std::uint64_t c = inode.open_count.load();
  while (!inode.open_count.compare_exchange_weak(c, c == 0 ? 0 : c - 1)) {
  }
  if (c == 0) {
    QLOG(warn, kInodeTableLog, "dec_open_count: was already 0, clamped", base::log::kv("ino", ino),
         base::log::kv("fh", fh), base::log::kv("op", op));
  }
  return c;
}

// --- Eviction --------------------------------------------------------------------------------

void InodeTable::touch_idle_candidate(std::uint64_t ino) {
  if (ino == kRootIno) return;
  InodeRef inode = find_inode(ino);
  if (inode && inode->kernel_refcount.load() == 0 && inode->open_count.load() == 0) {
    candidates_->touch(ino);
  }
}

bool InodeTable::is_eviction_candidate(std::uint64_t ino) const {
  return candidates_->contains(ino);
}

bool InodeTable::evictable_under_pressure(const InodeRef& inode, long use_count) const {
  if (use_count != 1) return false;
  if (inode->kernel_refcount.load() != 0 || inode->open_count.load() != 0 ||
      inode->successor_refs.load() != 0) {
    return false;
  }
  if (inode->eviction_hold.load() != 0) return false;
  if (!inode->is_dir() && inode->content_state.load() != content::settled) return false;
  {
    std::shared_lock lock(inode->state_lock);
    if (attr_record_unconfirmed(inode->state)) return false;
    if (attr_hold_active(inode->state)) return false;
    if (inode->state.user_meta && inode->state.user_meta->flag != 0) return false;
  }
  if (auto registry = inode->write_entities.get()) {
    std::lock_guard lock(registry->mutex);
    if (!registry->entities.empty()) return false;
  }
  return true;
}

void InodeTable::find_child_or_evict(std::uint64_t parent, std::string_view name,
                                     std::uint8_t k, const std::string& key) {
  if (auto child = find_child_ino(parent, name)) {
    InodeRef inode = find_inode(*child);
    if (inode && inode->kind() == k && *inode->current_key() == key) return;
  }
  const std::size_t limit = candidates_->size();
  for (std::size_t i = 0; i < limit; ++i) {
    if (inode_count() < options_.max_inode_num) return;
    auto popped = candidates_->pop();
    if (!popped) return;
    const std::uint64_t ino = *popped;
    if (ino == parent || ino == kRootIno) {
      note_eviction_candidate(ino);
      continue;
    }
    InodeRef inode = find_inode(ino);
    if (!inode) continue;
    DirRecordWriteLock dir;
    if (inode->is_dir()) {
      dir = lock_dir_record(ino, false);
      if (dir && !dir->children.empty()) {
        dir = {};
        inode.reset();
        note_eviction_candidate(ino);
        continue;
      }
    }
    inode.reset();
    InodeRef removed = remove_inode_if(
        ino, [this](const InodeRef& i, long uses) { return evictable_under_pressure(i, uses); });
    if (removed && dir) remove_dir_record(dir, ino);
    dir = {};
    if (!removed) {
      note_eviction_candidate(ino);
      continue;
    }
    detach_from_parent_index(ino, removed);
    std::lock_guard lock(purge_mutex_);
    purge_queue_.push_back(ino);
  }
}

void InodeTable::detach_from_parent_index(std::uint64_t ino, const InodeRef& removed) {
  candidates_->remove(ino);
  if (removed->successor_linked.exchange(0) == 1) {
    const std::uint64_t succ_ino = removed->successor.load();
    if (succ_ino != 0) {
      if (InodeRef succ = find_inode(succ_ino)) {
        std::uint64_t c = succ->successor_refs.load();
        while (c != 0 && !succ->successor_refs.compare_exchange_weak(c, c - 1)) {
        }
        if (c == 1) push_pending_eviction(succ_ino);
      }
    }
  }
  auto location = removed->current_location();
  if (auto rec = lock_dir_record(location->parent, false)) {
    auto it = rec->children.find(*location->name);
    if (it != rec->children.end() && it->second == ino) {
      rec->children.erase(it);
      if (!rec->snapshot) {
        rec->listing.reset();
        rec->children_changed = 1;
      }
      ++rec->generation;
    }
  }
  key_index_remove_if(*location->key, ino);
  if (removed->is_dir()) {
    if (auto own = lock_dir_record(ino, false)) remove_dir_record(own, ino);
  }
}

void InodeTable::maybe_evict_inode(std::uint64_t ino, std::vector<std::uint64_t>& evicted) {
  if (ino == kRootIno) return;
  InodeRef inode = find_inode(ino);
  if (!inode) return;
  if (inode->kernel_refcount.load() != 0 || inode->open_count.load() != 0 ||
      inode->eviction_hold.load() != 0 || inode->successor_refs.load() != 0) {
    return;
  }
  const bool dir = inode->is_dir();
  inode.reset();
  if (dir) {
    evict_dir_inode(ino, evicted);
  } else {
    evict_inode(ino, evicted);
  }
}

void InodeTable::evict_inode(std::uint64_t ino, std::vector<std::uint64_t>& evicted) {
  InodeRef removed = remove_unreferenced(ino);
  if (!removed) return;
  const std::uint64_t parent = removed->parent_ino();
  detach_from_parent_index(ino, removed);
  evicted.push_back(ino);
  // An unreferenced parent goes with its last linked child. A removed entry (unlinked or
  // detached) no longer links to its former folder: the folder stays an idle candidate, evicted
  // by pressure like any other, and keeps meanwhile what only this mount knows of it (the times
  // of the removal).
  if (parent != ino && !removed->marked()) maybe_evict_inode(parent, evicted);
}

void InodeTable::evict_dir_inode(std::uint64_t ino, std::vector<std::uint64_t>& evicted) {
  if (ino == kRootIno) return;
  // Children first; a directory that still has a child (one that is referenced) stays, so that
  // every linked inode keeps a parent in the table.
  for (auto& [name, child, child_kind] : dir_children(ino)) {
    (void)name;
    InodeRef inode = find_inode(child);
    if (!inode || inode->kernel_refcount.load() != 0 || inode->open_count.load() != 0) continue;
    inode.reset();
    if (child_kind == kind::directory) {
      evict_dir_inode(child, evicted);
    } else if (InodeRef removed = remove_unreferenced(child)) {
      detach_from_parent_index(child, removed);
      evicted.push_back(child);
    }
  }
  auto dir = lock_dir_record(ino, false);
  if (dir && !dir->children.empty()) return;
  InodeRef removed = remove_unreferenced(ino);
  if (!removed) return;
  if (dir) remove_dir_record(dir, ino);
  dir = {};
  const std::uint64_t parent = removed->parent_ino();
  detach_from_parent_index(ino, removed);
  evicted.push_back(ino);
  if (parent != ino && !removed->marked()) maybe_evict_inode(parent, evicted);
}

void InodeTable::push_pending_eviction(std::uint64_t ino) {
  std::lock_guard lock(pending_mutex_);
  pending_evictions_.push_back(ino);
}

void InodeTable::drain_pending_evictions(std::vector<std::uint64_t>& evicted) {
  for (;;) {
    std::vector<std::uint64_t> pending;
    {
      std::lock_guard lock(pending_mutex_);
      pending.swap(pending_evictions_);
    }
    if (pending.empty()) return;
    for (std::uint64_t ino : pending) {
      InodeRef inode = find_inode(ino);
      if (!inode) continue;
      if (!inode->marked()) {
        inode.reset();
        touch_idle_candidate(ino);
        continue;
      }
      if (ino == kRootIno) continue;
      if (inode->kernel_refcount.load() != 0 || inode->open_count.load() != 0 ||
          inode->eviction_hold.load() != 0 || inode->successor_refs.load() != 0) {
        continue;
      }
      const bool dir = inode->is_dir();
      inode.reset();
      if (dir) {
        evict_dir_inode(ino, evicted);
      } else {
        evict_inode(ino, evicted);
      }
    }
  }
}

std::vector<std::uint64_t> InodeTable::take_purge_queue() {
  std::lock_guard lock(purge_mutex_);
  return std::exchange(purge_queue_, {});
}

void InodeTable::mark_unlinked(const InodeRef& inode, std::uint8_t record_kind) {
  inode->fill_unlink_record(record_kind);
  std::lock_guard lock(unlinked_mutex_);
  if (unlinked_.size() >= 2 * unlinked_swept_ + 64) {
    std::erase_if(unlinked_, [](const std::weak_ptr<Inode>& w) { return w.expired(); });
    unlinked_swept_ = unlinked_.size();
  }
  unlinked_.push_back(inode);
}

std::vector<InodeRef> InodeTable::unlinked_inodes() {
  std::vector<InodeRef> out;
  std::lock_guard lock(unlinked_mutex_);
  std::erase_if(unlinked_, [&](const std::weak_ptr<Inode>& w) {
    InodeRef inode = w.lock();
    if (!inode) return true;
    out.push_back(std::move(inode));
    return false;
  });
  unlinked_swept_ = unlinked_.size();
  return out;
}

void InodeTable::unlink_inode_key(std::uint64_t ino, const InodeRef& inode) {
  mark_unlinked(inode, 3);
  key_index_remove_if(*inode->current_key(), ino);
  if (inode->is_dir()) invalidate_dir_listing(ino);
  std::vector<std::uint64_t> evicted;
  maybe_evict_inode(ino, evicted);
  drain_pending_evictions(evicted);
}

// --- Rename successors and small setters -----------------------------------------------------

void InodeTable::link_rename_successor(std::uint64_t predecessor, std::uint64_t successor) {
  InodeRef succ = get_inode(successor);
  if (!succ) return;
  bool saturated = false;
  {
    // The predecessor's entry stays read-locked while both counts change: its removal waits, and
    // the removal's clean-up then finds the link and gives the successor's reference back.
    InodeMap::const_accessor acc;
    if (!maps_->inodes.find(acc, predecessor)) return;
    Inode& pred = *acc->second;
    const std::uint64_t named = pred.successor.load();
    if (named == 0 || named != successor || predecessor == successor) return;
    if (pred.kernel_refcount.load() == 0 && pred.open_count.load() == 0 && pred.successor_refs.load() == 0) {
      return;
    }
    std::uint8_t expected = 0;
    if (!pred.successor_linked.compare_exchange_strong(expected, 1)) return;
    std::uint64_t c = succ->successor_refs.load();
    do {
      if (c == kCounterMax) {
        pred.successor_linked.store(0);
        saturated = true;
        break;
      }
    } while (!succ->successor_refs.compare_exchange_weak(c, c + 1));
  }
  if (saturated) {
    QLOG(warn, "qoz_fuse_lite::inode_table::listing_snapshot", "rename 后继引用达到上限，继续保护已有后继",
         base::log::kv("successor", successor));
  }
}

void InodeTable::set_mode_owner(std::uint64_t ino, std::optional<std::uint32_t> mode,
                                std::optional<std::uint32_t> uid,
                                std::optional<std::uint32_t> gid) {
  InodeRef inode = find_inode(ino);
  if (!inode) return;
  auto change = begin_local_change(inode);
  std::unique_lock lock(inode->state_lock);
  if (mode) inode->state.mode = mode;
  if (uid) inode->state.uid = uid;
  if (gid) inode->state.gid = gid;
}

void InodeTable::set_inode_times(std::uint64_t ino, std::optional<FileTime> atime,
                                 std::optional<FileTime> mtime) {
  InodeRef inode = find_inode(ino);
  if (!inode) return;
  auto change = begin_local_change(inode);
  std::unique_lock lock(inode->state_lock);
  if (atime) inode->state.atime = atime;
  if (mtime) inode->state.posix_mtime = mtime;
}

void InodeTable::set_inode_ctime(std::uint64_t ino, FileTime ctime) {
  InodeRef inode = find_inode(ino);
  if (!inode) return;
  auto change = begin_local_change(inode);
  std::unique_lock lock(inode->state_lock);
  inode->state.ctime = ctime;
}

void InodeTable::touch_mtime_ctime(std::uint64_t ino, FileTime time) {
  set_inode_times(ino, std::nullopt, time);
  set_inode_ctime(ino, time);
}

}  // namespace qoz::fs
