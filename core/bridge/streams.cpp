#include "core/bridge/streams.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qoz::fs::bridge {

StreamError StreamError::client(std::string message) {
  StreamError out;
  out.kind = Kind::client;
  const std::string_view text = message;
  if (text.find("not supported") != std::string_view::npos || text.find("unimplemented") != std::string_view::npos) {
    out.error = FsError::errno_value(err::enosys);
  } else {
    out.error = FsError::internal(fmt::format("NC client error: {}", text));
  }
  out.message = std::move(message);
  return out;
}

std::size_t HeldBytes::size() const noexcept {
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  return total;
}

boost::asio::awaitable<StreamValue<HeldBytes>> ReadStream::async_read_held(std::uint64_t offset, std::size_t size) {
  auto buffer = std::make_shared<std::vector<std::byte>>(size);
  auto n = co_await async_read_into(offset, std::span<std::byte>(*buffer));
  if (!n) co_return std::unexpected(std::move(n.error()));
  HeldBytes held;
  if (*n != 0) held.pieces.emplace_back(buffer->data(), std::min(*n, size));
  held.owner = std::move(buffer);
  co_return held;
}

}  // namespace qoz::fs::bridge
