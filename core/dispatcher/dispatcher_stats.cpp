#include "core/dispatcher/dispatcher_stats.hpp"

namespace qoz::fs {

void DispatcherStats::record(std::string_view, std::string_view) noexcept {
  if (!enabled_) return;
  recorded_.fetch_add(1);
}

void DispatcherStats::record(std::string_view, std::string_view, std::string_view) noexcept {
  if (!enabled_) return;
  recorded_.fetch_add(1);
}

}  // namespace qoz::fs
