// An upload body of `total` bytes of `fill`, handed out in 1 MiB chunks that share one block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "http/http_client.hpp"

namespace qoz::bench {

class RepeatSource final : public http::BodySource {
 public:
  static constexpr std::size_t kBlock = 1 << 20;

  explicit RepeatSource(std::uint64_t total, std::byte fill = std::byte{'y'}) : left_(total) {
    block_ = http::Chunk::from_vector(std::vector<std::byte>(kBlock, fill));
  }
  boost::asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    if (left_ == 0) co_return std::optional<http::Chunk>{};
    http::Chunk c = block_;
    c.bytes = c.bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kBlock)));
    left_ -= c.bytes.size();
    co_return std::optional<http::Chunk>(std::move(c));
  }

 private:
  http::Chunk block_;
  std::uint64_t left_;
};

}  // namespace qoz::bench
