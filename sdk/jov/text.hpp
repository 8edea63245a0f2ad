// Small text helpers of the directory-service SDK: UTF-8 repair, Unicode white space, and the
// header-value rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qoz::jov {

// Reads bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes) noexcept;

// Trims leading and trailing Unicode white space (invalid UTF-8 bytes are not white space).
std::string_view trim_unicode_space(std::string_view text) noexcept;
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// A value that may be sent as a header: every byte a tab, or at least 0x20 and not 0x7F.
bool is_valid_header_value(std::string_view value) noexcept;
// A value read back from an answer that may be used as text: tab or 0x20..0x7E only.
bool is_visible_ascii(std::string_view value) noexcept;
// An HTTP token (RFC 9110 tchar), non-empty.
bool is_http_token(std::string_view name) noexcept;

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

}  // namespace qoz::jov
