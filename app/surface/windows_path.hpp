// Windows paths as the host hands them over: backslash-separated UTF-16 of at most 1025 units,
// components of at most 255 units. They are validated and split into UTF-8 components here
// (no case folding, no other normalisation); walking the components to an inode is
// path_resolution.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsp/ntstatus.hpp"

namespace qoz::app::surface {

inline constexpr std::size_t kMaxPathUnits = 1025;
inline constexpr std::size_t kMaxComponentUnits = 255;

enum class PathSplitError : std::uint8_t {
  invalid_utf16 = 0,     // an unpaired surrogate
  invalid_name = 1,      // no leading "\", an empty component, ".", "..", NUL, "/" or ":"
  component_too_long = 2,
  path_too_long = 3,
};

// invalid_* → STATUS_OBJECT_NAME_INVALID, *_too_long → STATUS_NAME_TOO_LONG.
platform::fsp::NTSTATUS path_split_status(PathSplitError error) noexcept;

// An empty list is the root ("" or "\").
std::expected<std::vector<std::string>, PathSplitError> split_windows_path(std::u16string_view path);
std::expected<std::string, PathSplitError> validate_path_component(std::u16string_view component);

}  // namespace qoz::app::surface
