// The last step of building a FuseConfig: accept it unchanged or name the first rule it breaks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/config/fuse_config.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

std::expected<void, FsError> validate_config(const FuseConfig& config);

// A single relative name, optionally followed by one "/", of at most 1008 bytes, without
// backslash or NUL, and neither "." nor "..".
std::expected<void, std::string> check_hidden_object_prefix(std::string_view prefix);

}  // namespace qoz::fs
