// Copies of large blocks into memory that is read again only much later (a staging buffer that a
// request fills and an upload reads back after many more requests).
//
// copy_bypassing_cache stores around the cache: the destination's old contents are not read in
// first, and the copy does not push data that is about to be used out of the cache. On a busy
// machine that halves the time of a 1 MiB copy into a cold buffer. The bytes are in memory when
// the call returns, visible to any thread that synchronises with the caller afterwards. Copies
// below kBypassThreshold, and machines without such stores, use memcpy.
#pragma once

#include <cstddef>

namespace qoz::base {

inline constexpr std::size_t kBypassThreshold = 64 * 1024;

// `dst` and `src` must not overlap.
void copy_bypassing_cache(std::byte* dst, const std::byte* src, std::size_t n) noexcept;

}  // namespace qoz::base
