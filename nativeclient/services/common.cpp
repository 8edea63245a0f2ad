#include "nativeclient/services/common.hpp"

#include <array>
#include <system_error>

namespace qoz::nc {

std::string_view meta_value_or_empty(const MetaMap& map, std::string_view key) noexcept {
  auto found = map.find(key);
  return found == map.end() ? std::string_view() : std::string_view(found->second);
}

std::string meta_value_cloned(const MetaMap& map, std::string_view key) {
  return std::string(meta_value_or_empty(map, key));
}

std::string strip_key_prefix(std::string_view prefix, std::string_view key) {
  if (!prefix.empty() && key.starts_with(prefix)) return std::string(key.substr(prefix.size()));
  return std::string(key);
}

std::string_view last_key_component(std::string_view key) noexcept {
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

std::span<const std::byte> zero_bytes_1mib() noexcept {
  static const std::array<std::byte, 1024 * 1024> zeros{};
  return zeros;
}

std::span<const std::byte> zero_bytes_8kib() noexcept {
  static const std::array<std::byte, 8192> zeros{};
  return zeros;
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace qoz::nc
