// Fixed tables of the object SDK: operation-name sets, reserved header names, the bucket-name and
// CJK character classes, and the extension -> Content-Type table. Built once on first use (function
// statics), read without locks afterwards.
#pragma once

#include <optional>
#include <string_view>

namespace qoz::sdk {

// Operations not sent again after a transport failure or an HTTP 408.
bool in_no_retry_on_io_operations(std::string_view operation) noexcept;
// Operations never sent again (their stream bodies cannot be replayed).
bool in_no_replay_operations(std::string_view operation) noexcept;
// Operations that must not take effect twice: each request goes out on a connection of its own,
// so the HTTP layer never resends it silently after a pooled connection closed under it.
bool in_fresh_connection_operations(std::string_view operation) noexcept;
// Data-carrying uploads: CRC-64, rate limiting and progress apply to their bodies.
bool in_upload_operations(std::string_view operation) noexcept;
// Operations whose missing Content-Type may be guessed from the key's extension.
bool in_content_type_operations(std::string_view operation) noexcept;
// `lower_name` must already be lower case.
bool is_reserved_header_name(std::string_view lower_name) noexcept;

// The whole name is made of a-z, 0-9 and '-' (and is not empty).
bool matches_bucket_name_pattern(std::string_view name) noexcept;
// U+4E00 .. U+9FA5 inclusive.
constexpr bool is_cjk_ideograph(char32_t code_point) noexcept {
  return code_point >= 0x4E00 && code_point <= 0x9FA5;
}

// Content type of a lower-case extension (no dot), if the table has one.
std::optional<std::string_view> content_type_for_extension(std::string_view lower_extension) noexcept;

}  // namespace qoz::sdk
