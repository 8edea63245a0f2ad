// Per-inode gates: one single-permit, first-come-first-served semaphore per inode number, so that
// the Windows operations that change a file's data, size, attributes, security or kind never
// overlap on one inode, whichever open file they come through.
//
// What it owns: a sharded map from inode number to a weak reference to that inode's gate, each
// shard under its own reader-writer lock (held only for one lookup, insertion or sweep, never
// across a wait), and a call counter. A gate lives while someone holds it; the map keeps only a
// weak reference. Every 1024th call counts the entries and, above 1024, sweeps the dead ones, so
// the map stays small without a timer.
//
// Users take the gate and then one permit: asynchronously in a task, blocking on a dispatcher
// thread. Lock order: an open file's request lock, then the gate, then the core's locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/semaphore.hpp"

namespace qoz::app::surface {

inline constexpr std::uint64_t kGateSweepPeriod = 1024;
inline constexpr std::size_t kGateSweepThreshold = 1024;

class InodeGates {
 public:
  InodeGates();
  InodeGates(const InodeGates&) = delete;
  InodeGates& operator=(const InodeGates&) = delete;

  // The inode's gate, created when nobody holds one.
  std::shared_ptr<base::Semaphore> gate(std::uint64_t ino);
  // Entries in the map, live or dead.
  std::size_t entry_count() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<base::Semaphore>> gates;
  };
  Shard& shard_for(std::uint64_t ino) noexcept;
  void sweep();

  const std::uint64_t hash_key_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> calls_{0};
};

// Takes one permit of `gate` on the calling (non-runtime) thread; nothing when it was closed.
std::optional<base::SemaphorePermit> hold_gate_blocking(const std::shared_ptr<base::Semaphore>& gate);

}  // namespace qoz::app::surface
