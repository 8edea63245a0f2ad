#include "base/processors.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace qoz::base {
namespace {

// The processors of the affinity mask, 0 when it cannot be read. The mask is sized for more
// processors each time the system says it does not fit.
std::uint64_t affinity_processors() noexcept {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<std::uint64_t>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

std::uint64_t known_processors() noexcept {
  const std::uint64_t affinity = affinity_processors();
  return affinity != 0 ? affinity : std::thread::hardware_concurrency();
}

std::uint64_t available_processors() noexcept {
  return choose_processor_count(affinity_processors(), std::thread::hardware_concurrency());
}

}  // namespace qoz::base
