// Byte-level helpers of the core's data tests: a test pattern, a read of a range as text (or the
// error), and a write that must take every byte.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tests/core/support/read_write_entries.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"

namespace qoz::fs::testing {

// `size` bytes that differ with `salt` and repeat only far apart.
inline std::string pattern(std::size_t size, char salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4093 + salt) & 0xff);
  return out;
}

using ReadText = std::expected<std::string, FsError>;

// Up to `size` bytes at `offset` through handle `fh`, or the read's error.
inline ReadText read_range(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                           std::size_t size) {
  std::string out(size, '\0');
  auto n = read(d, ino, fh, offset, std::as_writable_bytes(std::span(out.data(), out.size())));
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// Writes `bytes` at `offset` through handle `fh`; the test fails unless all of them were taken.
inline void write_all(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                      const std::string& bytes) {
  auto written = write(d, ino, fh, offset, std::as_bytes(std::span(bytes.data(), bytes.size())), false, 0);
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(*written, bytes.size());
}

}  // namespace qoz::fs::testing
