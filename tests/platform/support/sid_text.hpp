// "S-1-<authority>-<sub>-…" of a binary SID, for readable expectations in tests.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/fsp/posix_map.hpp"

namespace qoz::platform::fsp::testing {

inline std::string sid_to_string(const void* sid) {
  if (sid_length(sid) == 0) return "(invalid SID)";
  const auto* b = static_cast<const std::uint8_t*>(sid);
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | b[i];
  std::string text = fmt::format("S-{}-{}", b[0], authority);
  for (std::size_t i = 0; i < b[1]; ++i) {
    const std::uint8_t* p = b + 8 + i * 4;
    text += fmt::format("-{}", static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24));
  }
  return text;
}

inline std::string sid_to_string(const Sid& sid) { return sid_to_string(sid.data()); }

}  // namespace qoz::platform::fsp::testing
