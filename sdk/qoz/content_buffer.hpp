// ContentBuffer: the in-memory body of the from-buffer inputs (put, append, modify, upload part),
// an ordered list of shared byte chunks with their total length. Chunks are shared, never copied.
//
// An input holds it as std::optional<ContentBuffer>: absent is the empty state of a fresh input
// (no body given), present with no chunks is a body of zero bytes. The two routines below work on
// that optional, so they fill an input's `content` field directly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"

namespace qoz::sdk {

struct ContentBuffer {
  std::vector<http::Chunk> chunks;
  std::uint64_t total = 0;

  // Links a chunk at the end and counts its length.
  void append(http::Chunk chunk) {
    total += chunk.bytes.size();
    chunks.push_back(std::move(chunk));
  }
  static ContentBuffer from_string(std::string data) {
    ContentBuffer b;
    b.append(http::Chunk::from_string(std::move(data)));
    return b;
  }
};

// Replaces the body with every chunk of the source, in order (a source that yields nothing leaves a
// present, empty body); the total length, or the source's error text (the body is then unchanged).
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> collect_body_chunks(
    std::optional<ContentBuffer>& body, http::BodySource& source);

// Adds the bytes as one more chunk, taking the vector's storage without copying; an absent body
// becomes one holding just this chunk.
void append_body_buffer(std::optional<ContentBuffer>& body, std::vector<std::byte> bytes);

}  // namespace qoz::sdk
