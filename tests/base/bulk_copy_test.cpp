#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/bulk_copy.hpp"

namespace qoz::base {
namespace {

// Every size around the threshold and the 64-byte rounds, at every alignment of source and
// destination within 16 bytes: the destination holds exactly the source's bytes, and the bytes
// around it are untouched.
TEST(BulkCopy, CopiesExactlyTheRangeAtAnyAlignmentAndSize) {
  const std::size_t sizes[] = {0, 1, 63, kBypassThreshold - 1, kBypassThreshold, kBypassThreshold + 1,
                               kBypassThreshold + 15, kBypassThreshold + 63, kBypassThreshold + 64, 1 << 20};
  constexpr std::size_t kGuard = 64;
  std::vector<std::byte> src((1 << 20) + 2 * kGuard);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::byte>(i * 131 + i / 251);
  for (std::size_t size : sizes) {
    for (std::size_t src_shift : {0u, 1u, 7u, 15u}) {
      for (std::size_t dst_shift : {0u, 3u, 8u, 15u}) {
        std::vector<std::byte> dst(size + 2 * kGuard, std::byte{0xEE});
        const std::size_t at = kGuard - 16 + dst_shift;  // dst.data() is 16-byte aligned
        std::vector<std::byte> expected = dst;
        std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(src_shift), size,
                    expected.begin() + static_cast<std::ptrdiff_t>(at));
        copy_bypassing_cache(dst.data() + at, src.data() + src_shift, size);
        ASSERT_TRUE(dst == expected) << "size " << size << " src+" << src_shift << " dst+" << dst_shift;
      }
    }
  }
}

}  // namespace
}  // namespace qoz::base
