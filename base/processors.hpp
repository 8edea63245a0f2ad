// How many logical processors this process may run on: the processors of its affinity mask
// (narrowed by taskset or a cpuset), not every processor the machine has online.
#pragma once

#include <cstdint>

namespace qoz::base {

// The processors of the calling thread's affinity mask; when the system cannot tell, the online
// processors; when that is unknown too, 4.
std::uint64_t available_processors() noexcept;

// The same count without the last default: 0 when the system can tell neither.
std::uint64_t known_processors() noexcept;

// The choice above from its inputs (0: not known).
constexpr std::uint64_t choose_processor_count(std::uint64_t affinity, std::uint64_t online) noexcept {
  if (affinity != 0) return affinity;
  if (online != 0) return online;
  return 4;
}

}  // namespace qoz::base
