// The directory-names cache: for recently listed directories, the set of child names, so that a
// lookup of a name that is not there is answered "absent" without asking the service.
//
// One mutex guards all state; each operation holds it for its whole run and calls out of the
// cache under it. An entry is complete (filled from a full listing, or known empty because the
// directory was just created) or not; only a complete, fresh entry answers. Every entry carries a
// generation (never 0, never reused until the counter wraps), so a writer that read the entry
// before a slow backend call changes it only when nobody replaced or invalidated it meanwhile; a
// fill also checks the entry's mutation count. Limits: 10000 entries, 1000000 names in all, 10000
// names per entry (a larger directory is not cached); the oldest entries go first. Expired
// entries are removed by the first operation that notices. Disabled when the TTL is zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

enum class NamesVerdictKind : std::uint8_t { Undecided, Present, Absent, Expired };

struct NamesVerdict {
  NamesVerdictKind kind = NamesVerdictKind::Undecided;
  std::optional<std::uint64_t> generation;
};

class DirectoryNamesCache;

// A fill in progress; dropped unfinished, it removes the entry it would have filled.
class DirectoryNamesFill {
 public:
  DirectoryNamesFill() = default;
  DirectoryNamesFill(DirectoryNamesFill&& other) noexcept;
  DirectoryNamesFill& operator=(DirectoryNamesFill&&) = delete;
  ~DirectoryNamesFill();
  bool active() const noexcept { return stamp_.has_value(); }

 private:
  friend class DirectoryNamesCache;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stamp_;  // generation, mutations
  std::shared_ptr<DirectoryNamesCache> cache_;
  std::uint64_t dir_ = 0;
  bool finished_ = false;
};

class DirectoryNamesCache : public std::enable_shared_from_this<DirectoryNamesCache> {
 public:
  struct Limits {
    std::uint64_t max_dirs = 10000;
    std::uint64_t max_total_names = 1000000;
    std::uint64_t max_names_per_dir = 10000;
  };

  static std::shared_ptr<DirectoryNamesCache> create(std::chrono::milliseconds ttl, Limits limits);
  static std::shared_ptr<DirectoryNamesCache> create(std::chrono::milliseconds ttl) {
    return create(ttl, Limits{});
  }

  bool enabled() const noexcept;
  std::optional<std::uint64_t> get(std::uint64_t dir);
  NamesVerdict lookup(std::uint64_t dir, const std::string& name);
  DirectoryNamesFill begin_fill(std::uint64_t dir);
  bool finish_fill(DirectoryNamesFill& fill, std::vector<std::string> names);
  // mkdir: a fresh, complete, empty entry; (present after eviction, generation).
  std::pair<bool, std::uint64_t> reset_empty(std::uint64_t dir);
  bool insert(std::uint64_t dir, const std::string& name, std::optional<std::uint64_t> expected);
  void invalidate(std::uint64_t dir, std::optional<std::uint64_t> expected);
  // Removes the entry (whatever its generation when not exact).
  void remove(std::uint64_t dir, bool exact, std::uint64_t generation);
  // Test seam: the names held over all entries.
  std::uint64_t total_names();
  // Test seam: length of the eviction queue, one pair per live entry (a removed entry takes its
  // pair along).
  std::size_t queued_entries();
  // Test seam: the next generation handed out follows this one.
  void set_last_generation_for_test(std::uint64_t value);

 private:
  friend class DirectoryNamesFill;
  struct Entry {
    base::SteadyTime captured_at;
    std::unordered_set<std::string> names;
    std::uint64_t generation = 0;
    std::uint64_t mutations = 0;
    bool complete = false;
  };

  DirectoryNamesCache(std::chrono::milliseconds ttl, Limits limits) : ttl_(ttl), limits_(limits) {}
  bool fresh(const Entry& entry) const;
  std::uint64_t next_generation();
  void new_entry_locked(std::uint64_t dir, bool complete);
  void remove_locked(std::uint64_t dir, bool exact, std::uint64_t generation);
  void dequeue_locked(std::uint64_t dir, std::uint64_t generation);
  void erase_entry_locked(std::unordered_map<std::uint64_t, Entry>::iterator it);
  void evict_locked();
  void release_fill(DirectoryNamesFill& fill);

  const std::chrono::milliseconds ttl_;
  const Limits limits_;
  std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> order_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t total_names_ = 0;
  std::uint64_t last_generation_ = 0;
};

// Once an object with no committed content yet exists on the service, its parent's cached names
// are dropped so that the next listing learns the new child.
void invalidate_parent_directory_names(const Inode& inode, DirectoryNamesCache& cache);

}  // namespace qoz::fs
