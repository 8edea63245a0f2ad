#include "core/dispatcher/directory_names_cache.hpp"

#include <algorithm>
#include <limits>

namespace qoz::fs {
namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }
}  // namespace

DirectoryNamesFill::DirectoryNamesFill(DirectoryNamesFill&& other) noexcept
    : stamp_(std::exchange(other.stamp_, std::nullopt)),
      cache_(std::move(other.cache_)),
      dir_(other.dir_),
      finished_(std::exchange(other.finished_, true)) {}

DirectoryNamesFill::~DirectoryNamesFill() {
  if (cache_) cache_->release_fill(*this);
}

std::shared_ptr<DirectoryNamesCache> DirectoryNamesCache::create(std::chrono::milliseconds ttl,
                                                                 Limits limits) {
  return std::shared_ptr<DirectoryNamesCache>(new DirectoryNamesCache(ttl, limits));
}

bool DirectoryNamesCache::enabled() const noexcept {
  return ttl_.count() != 0 && limits_.max_dirs != 0 && limits_.max_total_names != 0 &&
         limits_.max_names_per_dir != 0;
}

bool DirectoryNamesCache::fresh(const Entry& entry) const {
  return base::steady_now() - entry.captured_at < ttl_;
}

std::uint64_t DirectoryNamesCache::next_generation() {
  last_generation_ = last_generation_ == kMax ? 1 : last_generation_ + 1;
  return last_generation_;
}

void DirectoryNamesCache::set_last_generation_for_test(std::uint64_t value) {
  std::lock_guard lock(mutex_);
  last_generation_ = value;
}

void DirectoryNamesCache::new_entry_locked(std::uint64_t dir, bool complete) {
  remove_locked(dir, false, 0);  // a replaced entry takes its queued pair along
  const std::uint64_t generation = next_generation();
  entries_[dir] = Entry{base::steady_now(), {}, generation, 0, complete};
  order_.emplace_back(dir, generation);
  evict_locked();
}

void DirectoryNamesCache::erase_entry_locked(std::unordered_map<std::uint64_t, Entry>::iterator it) {
  total_names_ = sat_sub(total_names_, it->second.names.size());
  entries_.erase(it);
}

void DirectoryNamesCache::dequeue_locked(std::uint64_t dir, std::uint64_t generation) {
  // Pairs are queued as generations are handed out, so the queue is ordered by generation except
  // across a wrap of the counter; the binary search finds the pair, the scan covers the wrap.
  const std::pair<std::uint64_t, std::uint64_t> pair{dir, generation};
  auto it = std::lower_bound(order_.begin(), order_.end(), generation,
                             [](const auto& queued, std::uint64_t g) { return queued.second < g; });
  if (it == order_.end() || *it != pair) it = std::find(order_.begin(), order_.end(), pair);
  if (it != order_.end()) order_.erase(it);
}

void DirectoryNamesCache::remove_locked(std::uint64_t dir, bool exact, std::uint64_t generation) {
  auto it = entries_.find(dir);
  if (it == entries_.end() || (exact && it->second.generation != generation)) return;
  dequeue_locked(dir, it->second.generation);
  erase_entry_locked(it);
}

void DirectoryNamesCache::evict_locked() {
  while ((entries_.size() > limits_.max_dirs || total_names_ > limits_.max_total_names) && !order_.empty()) {
    auto [dir, generation] = order_.front();
    order_.pop_front();
    if (auto it = entries_.find(dir); it != entries_.end() && it->second.generation == generation) {
      erase_entry_locked(it);
    }
  }
}

std::optional<std::uint64_t> DirectoryNamesCache::get(std::uint64_t dir) {
  if (!enabled()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(dir);
  if (it == entries_.end()) return std::nullopt;
  if (!fresh(it->second)) {
    remove_locked(dir, false, 0);
    return std::nullopt;
  }
  return it->second.generation;
}

NamesVerdict DirectoryNamesCache::lookup(std::uint64_t dir, const std::string& name) {
  if (!enabled()) return {};
  std::lock_guard lock(mutex_);
  auto it = entries_.find(dir);
  if (it == entries_.end()) return {};
  if (!fresh(it->second)) {
    remove_locked(dir, false, 0);
    return {NamesVerdictKind::Expired, std::nullopt};
  }
  const Entry& e = it->second;
  if (!e.complete) return {NamesVerdictKind::Undecided, e.generation};
  return {e.names.contains(name) ? NamesVerdictKind::Present : NamesVerdictKind::Absent, e.generation};
}

DirectoryNamesFill DirectoryNamesCache::begin_fill(std::uint64_t dir) {
  DirectoryNamesFill fill;
  if (!enabled()) return fill;
  fill.cache_ = shared_from_this();
  fill.dir_ = dir;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(dir);
  if (it != entries_.end() && !fresh(it->second)) {
    remove_locked(dir, false, 0);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    new_entry_locked(dir, false);
    it = entries_.find(dir);
    if (it == entries_.end()) return fill;
  }
  fill.stamp_ = std::make_pair(it->second.generation, it->second.mutations);
  return fill;
}

bool DirectoryNamesCache::finish_fill(DirectoryNamesFill& fill, std::vector<std::string> names) {
  fill.finished_ = true;
  if (!fill.stamp_) return false;
  const auto [generation, mutations] = *fill.stamp_;
  // The set is built outside the lock; duplicates collapse before the limits are applied.
  std::unordered_set<std::string> set(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  names.clear();
  std::lock_guard lock(mutex_);
  if (set.size() > limits_.max_names_per_dir || set.size() > limits_.max_total_names) {
    remove_locked(fill.dir_, true, generation);
    return false;
  }
  auto it = entries_.find(fill.dir_);
  if (it == entries_.end() || it->second.generation != generation || it->second.mutations != mutations ||
      !fresh(it->second)) {
    remove_locked(fill.dir_, true, generation);
    return false;
  }
  Entry& e = it->second;
  total_names_ = sat_sub(total_names_, e.names.size());
  e.names = std::move(set);
  ++e.mutations;
  e.complete = true;
  total_names_ = sat_add(total_names_, e.names.size());
  evict_locked();
  auto again = entries_.find(fill.dir_);
  return again != entries_.end() && again->second.generation == generation;
}

void DirectoryNamesCache::release_fill(DirectoryNamesFill& fill) {
  if (fill.finished_ || !fill.stamp_) return;
  std::lock_guard lock(mutex_);
  remove_locked(fill.dir_, true, fill.stamp_->first);
}

std::pair<bool, std::uint64_t> DirectoryNamesCache::reset_empty(std::uint64_t dir) {
  if (!enabled()) return {false, 0};
  std::lock_guard lock(mutex_);
  remove_locked(dir, false, 0);
  new_entry_locked(dir, true);
  auto it = entries_.find(dir);
  if (it == entries_.end()) return {false, 0};
  return {true, it->second.generation};
}

bool DirectoryNamesCache::insert(std::uint64_t dir, const std::string& name,
                                 std::optional<std::uint64_t> expected) {
  if (!enabled() || !expected) return false;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(dir);
  if (it == entries_.end()) return false;
  if (it->second.generation != *expected || !fresh(it->second)) {
    if (!fresh(it->second)) remove_locked(dir, false, 0);
    return false;
  }
  Entry& e = it->second;
  if (e.names.contains(name)) return true;
  if (e.names.size() >= limits_.max_names_per_dir) {
    remove_locked(dir, true, e.generation);
    return false;
  }
  e.names.insert(name);
  ++e.mutations;
  total_names_ = sat_add(total_names_, 1);
  evict_locked();
  auto again = entries_.find(dir);
  return again != entries_.end() && again->second.generation == *expected;
}

void DirectoryNamesCache::invalidate(std::uint64_t dir, std::optional<std::uint64_t> expected) {
  if (!enabled() || !expected) return;
  std::lock_guard lock(mutex_);
  remove_locked(dir, true, *expected);
}

void DirectoryNamesCache::remove(std::uint64_t dir, bool exact, std::uint64_t generation) {
  if (!enabled()) return;
  std::lock_guard lock(mutex_);
  remove_locked(dir, exact, generation);
}

std::uint64_t DirectoryNamesCache::total_names() {
  std::lock_guard lock(mutex_);
  return total_names_;
}

std::size_t DirectoryNamesCache::queued_entries() {
  std::lock_guard lock(mutex_);
  return order_.size();
}

void invalidate_parent_directory_names(const Inode& inode, DirectoryNamesCache& cache) {
  if (!cache.enabled() || inode.content_state.load() >= content::settled) return;
  cache.remove(inode.parent_ino(), false, 0);
}

}  // namespace qoz::fs
