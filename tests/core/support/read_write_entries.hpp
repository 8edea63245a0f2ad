// Blocking drivers of the core's read and write steps for tests that run on a thread of their own:
// each drives async_read_into or async_write to its end on the calling thread, as a task of the
// bridge's runtime, the way a request served on the thread that received it does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "core/bridge/nc_bridge.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/open/core_read_write.hpp"

namespace qoz::fs {

// Bytes a read delivered: the first `length` bytes of `buffer` (empty at or past the end).
struct ReadData {
  std::shared_ptr<std::vector<std::byte>> buffer;
  std::size_t length = 0;
  std::span<const std::byte> bytes() const {
    return buffer ? std::span<const std::byte>(buffer->data(), length) : std::span<const std::byte>{};
  }
  std::vector<std::byte> take() && {
    if (!buffer) return {};
    return std::vector<std::byte>(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(length));
  }
};

// async_read_into a buffer of its own.
inline boost::asio::awaitable<std::expected<ReadData, FsError>> async_read(FuseDispatcher d, std::uint64_t ino,
                                                                           std::uint64_t fh, std::uint64_t offset,
                                                                           std::uint32_t size) {
  auto buffer = std::make_shared<std::vector<std::byte>>(size);
  ReadDestination into{buffer, std::span<std::byte>(*buffer), nullptr};
  auto n = co_await async_read_into(std::move(d), ino, fh, offset, std::move(into));
  if (!n) co_return std::unexpected(n.error());
  co_return ReadData{std::move(buffer), *n};
}

// Copies at most dest.size() bytes into `dest`; the count copied.
inline std::expected<std::size_t, FsError> read(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh,
                                                std::uint64_t offset, std::span<std::byte> dest) {
  const auto runtime = d.bridge->runtime();
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(dest.size(), UINT32_MAX));
  auto outcome = drive_dispatcher_step(&runtime, async_read(d, ino, fh, offset, size));
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::unexpected(outcome->error());
  const auto bytes = (*outcome)->bytes();
  const std::size_t n = std::min(bytes.size(), dest.size());
  std::copy_n(bytes.begin(), n, dest.begin());
  return n;
}

// The bytes are copied into a buffer the write owns; the count written.
inline std::expected<std::uint32_t, FsError> write(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh,
                                                   std::uint64_t offset, std::span<const std::byte> data,
                                                   bool apply_append, std::uint32_t caller_uid) {
  auto owned = std::make_shared<const std::vector<std::byte>>(data.begin(), data.end());
  WriteData source{owned, std::span<const std::byte>(*owned)};
  const auto runtime = d.bridge->runtime();
  return drive_dispatcher_op(&runtime, async_write(d, ino, fh, offset, std::move(source), apply_append, caller_uid));
}

}  // namespace qoz::fs
