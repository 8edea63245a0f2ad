// The -o list of the mount command: comma-separated key=value items and bare flags that
// override the configuration file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/config/fuse_config.hpp"
#include "platform/io_error.hpp"

namespace qoz::fs {

// Admits only the 69 keys and the bare flags compatible_mode, ro and rw that this platform
// supports, then applies the list. Failures are invalid-input errors with one of two fixed
// messages: a numbered one for an item not admitted, a generic one for a value that does not
// convert.
std::expected<void, platform::IoError> filter_windows_options(FuseConfig& config,
                                                              std::string_view options);

// Splits and applies the list: bare flags and key=value items, in order.
std::expected<void, std::string> parse_mount_options(FuseConfig& config, std::string_view options);

// Converts one value and stores it; unknown keys are logged and ignored.
std::expected<void, std::string> apply_mount_option(FuseConfig& config, std::string_view key,
                                                    std::string_view value);

// Whether `key` is one of the key=value keys admitted on this platform.
bool is_windows_option_key(std::string_view key);

}  // namespace qoz::fs
