// ChunkBuffer: the in-memory body of the from-buffer inputs, an ordered list of shared byte chunks
// with their total length. Chunks are shared, never copied.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"

namespace qoz::sdk {

struct ChunkBuffer {
  // Absent: the empty state (no list at all), as a fresh input holds it.
  std::optional<std::deque<http::Chunk>> chunks;
  std::uint64_t total = 0;

  // Links a chunk at the end and counts its length.
  void push_chunk(http::Chunk chunk);
  std::vector<http::Chunk> to_vector() const;
};

// Replaces the buffer's content with every chunk of the source, in order; the total length, or the
// source's error text (the buffer is then unchanged).
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> collect_body_chunks(
    ChunkBuffer& buffer, http::BodySource& source);

// Adds the bytes as one more chunk, taking the vector's storage without copying.
void append_body_buffer(ChunkBuffer& buffer, std::vector<std::byte> bytes);

}  // namespace qoz::sdk
