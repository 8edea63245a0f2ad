// Small shared services of the native client: its two log targets and helpers for log lines,
// metadata-map lookups, key trimming and the process-wide zero blocks. (The storage-class and ACL
// code tables and the CRC-32C header reader are in backend/conversions.hpp.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace qoz::nc {

// Log targets: "audit" for per-request audit lines and the start and finish lines of streams and
// background tasks, "common" for everything else. Each event names its module in the field
// "module" (kModulePrefix followed by the module name).
inline constexpr std::string_view kAuditTarget = "audit";
inline constexpr std::string_view kCommonTarget = "common";
inline constexpr std::string_view audit_log_target() noexcept { return kAuditTarget; }
inline constexpr std::string_view common_log_target() noexcept { return kCommonTarget; }

using MetaMap = std::map<std::string, std::string, std::less<>>;
std::string_view meta_value_or_empty(const MetaMap& map, std::string_view key) noexcept;
// An owned copy of the value, or an empty text when the key is absent.
std::string meta_value_cloned(const MetaMap& map, std::string_view key);

// The key without `prefix` when it starts with it (and the prefix is not empty), else the key.
std::string strip_key_prefix(std::string_view prefix, std::string_view key);
// The text after the last "/" (empty when the key ends with "/"); a key without "/" whole.
std::string_view last_key_component(std::string_view key) noexcept;

// A duration in whole milliseconds for logs; a negative one is 0.
std::uint64_t whole_ms(std::chrono::nanoseconds d) noexcept;
// The system's text for an error number.
std::string errno_text(int e);

// Zero blocks made once and kept for the process: 1 MiB and 8 KiB.
std::span<const std::byte> zero_bytes_1mib() noexcept;
std::span<const std::byte> zero_bytes_8kib() noexcept;

}  // namespace qoz::nc
