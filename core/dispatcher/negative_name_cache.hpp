// The negative-name cache: per directory, the names the service last reported absent, so that a
// repeated lookup of a missing name needs no request.
//
// What it owns: per directory inode, a map from child name (exact bytes) to the record of the
// absence (the directory's child-set generation the query started from, and when it was stored).
// A directory has an entry only while it holds a name. The maps are split over shards, each under
// its own reader-writer lock; no lock is held across a backend call, and removing an emptied
// directory entry happens under the same exclusive shard lock as the removal of its last name.
//
// Rules: a record is stored only when the directory's generation did not move during the query;
// it answers only at the same generation and while younger than the TTL (`negative_ttl`; zero
// stores records that never answer). Records are not aged out by a timer: a lookup that finds one
// stale or expired drops it, and create/mkdir forget the name they make.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"

namespace qoz::fs {

enum class NegativeNameAnswer : std::uint8_t { Hit, Miss, StaleGeneration, Expired };

class NegativeNameCache {
 public:
  explicit NegativeNameCache(base::Duration ttl) : ttl_(ttl) {}

  // Records `name` as absent in `dir` when the generation did not move during the query; whether
  // it recorded.
  bool remember(std::uint64_t dir, std::string_view name, std::uint64_t generation_at_start,
                std::uint64_t generation_now);
  // Answers from the cache; drops a record that no longer answers.
  NegativeNameAnswer hit(std::uint64_t dir, std::string_view name, std::uint64_t generation);
  void forget(std::uint64_t dir, std::string_view name);
  // Test seam: whether the directory has an entry.
  bool has_directory(std::uint64_t dir) const;

 private:
  struct Record {
    std::uint64_t generation = 0;
    base::SteadyTime recorded_at{};
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  using Names = std::unordered_map<std::string, Record, NameHash, std::equal_to<>>;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::uint64_t, Names> directories;
  };

  Shard& shard(std::uint64_t dir) { return shards_[dir % shards_.size()]; }
  const Shard& shard(std::uint64_t dir) const { return shards_[dir % shards_.size()]; }
  bool answers(const Record& record, std::uint64_t generation, base::SteadyTime now) const;

  const base::Duration ttl_;
  std::array<Shard, 16> shards_;
};

}  // namespace qoz::fs
