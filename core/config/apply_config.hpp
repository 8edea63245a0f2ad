// Laying the configuration file's values over a FuseConfig: units, enumerations, fallbacks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/fuse_config.hpp"
#include "core/config/fuse_config_file.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

inline constexpr char kConfigLogTarget[] = "qoz_fuse_lite::config";

// Applies every present key in key order; the first failure stops, keys before it stay applied.
// The premount record is checked after every other key.
std::expected<void, FsError> apply_config_file(FuseConfig& config, FuseConfigFile file);

// A count of MiB (below 2^44) or GiB (below 2^34) in bytes, or the failure
// "Invalid value for {key}: value in MiB overflows byte quota".
std::expected<std::uint64_t, std::string> mib_to_bytes(std::string_view key, std::uint64_t count);
std::expected<std::uint64_t, std::string> gib_to_bytes(std::string_view key, std::uint64_t count);

// The same for the decimal text of an -o value.
std::expected<std::uint64_t, std::string> size_from_mib(std::string_view key,
                                                        std::string_view value);
std::expected<std::uint64_t, std::string> size_from_gib(std::string_view key,
                                                        std::string_view value);

// Decimal and octal number texts as -o values are written: an optional "+", then digits ("-"
// only for signed types). The error is the parse error's text.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max,
                                                         unsigned radix = 10);
std::expected<std::int64_t, std::string> parse_signed(std::string_view text);

// Whether the text is empty or only Unicode white space (no-break and ideographic spaces among
// them; see base::trim_unicode_space).
bool is_blank(std::string_view text);

}  // namespace qoz::fs
