// Text helpers of the emulator: percent-encoding as the signing rules define it, query parsing,
// header trimming and number parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace qoz::emulator {

// Every byte outside A-Z a-z 0-9 - . _ ~ (and outside `keep`) becomes "%XX" (upper-case hex).
std::string uri_encode(std::string_view text, std::string_view keep = {});
// "%XX" becomes the byte; a "%" without two hex digits stays; "+" stays "+".
std::string percent_decode(std::string_view text);

// "a=1&b&c=" → {("a","1"),("b",""),("c","")}, names and values percent-decoded, order kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace qoz::emulator
