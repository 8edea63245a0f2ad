// Text mechanisms shared by every layer: hex digits, ASCII case folding and trimming, strict UTF-8
// decoding and checks, Unicode white space, and the byte rules of HTTP header names and values.
//
// These are the mechanisms only. How a service reads a value (which trimming a field takes, which
// header may be empty, what an invalid value turns into) stays with the code that speaks to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qoz::base {

// ---- ASCII: hex digits, and case folding where only A-Z and a-z fold (every other byte compares
// as it is).

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// 0..15 for a hex digit of either case, else -1.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Every "%" followed by two hex digits becomes the byte they name, once; anything else, "+" and a
// stray "%" included, stays as it is.
std::string percent_decode(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// Blank and tab: the optional white space around HTTP field values and list items.
constexpr bool is_blank_or_tab(char c) noexcept { return c == ' ' || c == '\t'; }
// The ASCII white-space bytes of the C locale: blank, tab, LF, VT, FF, CR.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
std::string_view trim_blanks_and_tabs(std::string_view text) noexcept;
std::string_view trim_ascii_space(std::string_view text) noexcept;

// ---- UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).

// Decodes the sequence starting at text[at] into `code_point` and returns its length in bytes;
// returns 0 (and leaves `code_point` unset) when no valid sequence starts there.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code_point) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;
// Appends the UTF-8 encoding of `code_point` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);
// Reads bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space: tab to CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c) noexcept;
// Trims Unicode white space from both ends; bytes that are not UTF-8 are never white space.
std::string_view trim_unicode_space(std::string_view text) noexcept;
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// ---- HTTP header bytes.

// A field name: a non-empty run of token characters (RFC 9110 tchar).
bool is_http_token(std::string_view name) noexcept;
// A value that may be sent: no control byte other than tab, no DEL (bytes 0x80 and up pass).
bool is_header_value(std::string_view value) noexcept;
// A received value that may be used as text: tab or visible ASCII (0x20..0x7E) only.
bool is_header_text(std::string_view value) noexcept;

}  // namespace qoz::base
