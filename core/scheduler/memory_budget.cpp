#include "core/scheduler/memory_budget.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/log.hpp"

namespace qoz::fs {
namespace {

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A cgroup limit, when one is set ("max" and the v1 "no limit" value mean none).
std::optional<std::uint64_t> cgroup_limit(const MemorySources& s) {
  if (auto v2 = read_text(s.cgroup_v2_max)) {
    if (auto value = parse_u64(*v2); value && *value != 0) return value;
    return std::nullopt;
  }
  if (auto v1 = read_text(s.cgroup_v1_limit)) {
    // Without a limit, v1 reports a huge page-aligned number.
    if (auto value = parse_u64(*v1); value && *value != 0 && *value < (std::uint64_t{1} << 60)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> meminfo_total(const std::string& path, std::string& error) {
  auto text = read_text(path);
  if (!text) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line.substr(9));
    std::uint64_t kib = 0;
    std::string unit;
    if (fields >> kib >> unit && unit == "kB") {
      if (kib == 0) break;
      return kib * 1024;
    }
    break;
  }
  error = path + " reports no MemTotal (or zero)";
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> total_physical_memory(const MemorySources& sources) {
  std::string error;
  std::optional<std::uint64_t> total = meminfo_total(sources.meminfo, error);
  if (auto limit = cgroup_limit(sources)) {
    total = total ? std::min(*total, *limit) : *limit;
  }
  if (total) return total;
  QLOG(warn, "qoz_fuse_lite", "Windows 物理内存探测失败，使用默认 I/O 缓冲预算", base::log::kv("error", error),
       base::log::kv("fallback_bytes", kDefaultIoBufferBudget));
  return std::nullopt;
}

}  // namespace qoz::fs
