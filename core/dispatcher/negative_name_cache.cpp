#include "core/dispatcher/negative_name_cache.hpp"

#include <mutex>

namespace qoz::fs {

bool NegativeNameCache::answers(const Record& record, std::uint64_t generation, base::SteadyTime now) const {
  return record.generation == generation && now - record.recorded_at < ttl_;
}

bool NegativeNameCache::remember(std::uint64_t dir, std::string_view name, std::uint64_t generation_at_start,
                                 std::uint64_t generation_now) {
  if (generation_at_start != generation_now) return false;
  const auto now = base::steady_now();
  auto& s = shard(dir);
  std::unique_lock lock(s.mutex);
  s.directories[dir].insert_or_assign(std::string(name), Record{generation_at_start, now});
  return true;
}

NegativeNameAnswer NegativeNameCache::hit(std::uint64_t dir, std::string_view name, std::uint64_t generation) {
  auto& s = shard(dir);
  NegativeNameAnswer answer;
  {
    std::shared_lock lock(s.mutex);
    auto entry = s.directories.find(dir);
    if (entry == s.directories.end()) return NegativeNameAnswer::Miss;
    auto record = entry->second.find(name);
    if (record == entry->second.end()) return NegativeNameAnswer::Miss;
    if (record->second.generation != generation) {
      answer = NegativeNameAnswer::StaleGeneration;
    } else if (base::steady_now() - record->second.recorded_at < ttl_) {
      return NegativeNameAnswer::Hit;
    } else {
      answer = NegativeNameAnswer::Expired;
    }
  }
  // Dropped under the exclusive lock, unless another lookup renewed the record meanwhile.
  std::unique_lock lock(s.mutex);
  auto entry = s.directories.find(dir);
  if (entry == s.directories.end()) return answer;
  auto record = entry->second.find(name);
  if (record != entry->second.end() && !answers(record->second, generation, base::steady_now())) {
    entry->second.erase(record);
    if (entry->second.empty()) s.directories.erase(entry);
  }
  return answer;
}

void NegativeNameCache::forget(std::uint64_t dir, std::string_view name) {
  auto& s = shard(dir);
  std::unique_lock lock(s.mutex);
  auto entry = s.directories.find(dir);
  if (entry == s.directories.end()) return;
  if (auto record = entry->second.find(name); record != entry->second.end()) entry->second.erase(record);
  if (entry->second.empty()) s.directories.erase(entry);
}

bool NegativeNameCache::has_directory(std::uint64_t dir) const {
  const auto& s = shard(dir);
  std::shared_lock lock(s.mutex);
  return s.directories.contains(dir);
}

}  // namespace qoz::fs
