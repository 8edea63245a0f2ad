#include "sdk/qoz/chunk_buffer.hpp"

namespace qoz::sdk {

void ChunkBuffer::push_chunk(http::Chunk chunk) {
  if (!chunks) chunks.emplace();
  total += chunk.bytes.size();
  chunks->push_back(std::move(chunk));
}

std::vector<http::Chunk> ChunkBuffer::to_vector() const {
  if (!chunks) return {};
  return {chunks->begin(), chunks->end()};
}

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> collect_body_chunks(
    ChunkBuffer& buffer, http::BodySource& source) {
  ChunkBuffer collected;
  collected.chunks.emplace();
  for (;;) {
    auto next = co_await source.next();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) break;
    collected.push_chunk(std::move(**next));
  }
  buffer = std::move(collected);
  co_return buffer.total;
}

void append_body_buffer(ChunkBuffer& buffer, std::vector<std::byte> bytes) {
  buffer.push_chunk(http::Chunk::from_vector(std::move(bytes)));
}

}  // namespace qoz::sdk
