#include "app/surface/inode_gates.hpp"

#include <random>

#include "core/scheduler/fs_scheduler.hpp"

namespace qoz::app::surface {

namespace {
std::uint64_t random_key() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// A keyed mix (splitmix64 finaliser) so that shard choice does not follow the inode numbering.
std::uint64_t mix(std::uint64_t value, std::uint64_t key) noexcept {
  std::uint64_t z = value ^ key;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
}  // namespace

InodeGates::InodeGates() : hash_key_(random_key()) {}

InodeGates::Shard& InodeGates::shard_for(std::uint64_t ino) noexcept {
  return shards_[mix(ino, hash_key_) % kShards];
}

std::shared_ptr<base::Semaphore> InodeGates::gate(std::uint64_t ino) {
  std::shared_ptr<base::Semaphore> gate;
  {
    Shard& shard = shard_for(ino);
    std::unique_lock lock(shard.mutex);
    auto& slot = shard.gates[ino];
    gate = slot.lock();
    if (!gate) {
      gate = std::make_shared<base::Semaphore>(1);
      slot = gate;
    }
  }
  if (calls_.fetch_add(1) % kGateSweepPeriod == 0) sweep();
  return gate;
}

void InodeGates::sweep() {
  if (entry_count() <= kGateSweepThreshold) return;
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    std::erase_if(shard.gates, [](const auto& entry) { return entry.second.expired(); });
  }
}

std::size_t InodeGates::entry_count() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    total += shard.gates.size();
  }
  return total;
}

std::optional<base::SemaphorePermit> hold_gate_blocking(const std::shared_ptr<base::Semaphore>& gate) {
  return fs::acquire_permit_blocking(gate);
}

}  // namespace qoz::app::surface
