// The machine's memory, from which the bridge derives the I/O buffer budget when the configuration
// leaves it on automatic. Where the process runs under a cgroup memory limit, that limit is the
// memory it may use; otherwise the total in /proc/meminfo. When neither can be read the probe
// logs one WARN line and answers nothing (the caller then uses its default of 1 GiB).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qoz::fs {

inline constexpr std::uint64_t kDefaultIoBufferBudget = 1073741824;

// Where the probe reads; tests point it at files of their own.
struct MemorySources {
  std::string cgroup_v2_max = "/sys/fs/cgroup/memory.max";
  std::string cgroup_v1_limit = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
  std::string meminfo = "/proc/meminfo";
};

std::optional<std::uint64_t> total_physical_memory(const MemorySources& sources = {});

}  // namespace qoz::fs
