#include "sdk/qoz/content_buffer.hpp"

namespace qoz::sdk {

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> collect_body_chunks(
    std::optional<ContentBuffer>& body, http::BodySource& source) {
  ContentBuffer collected;
  for (;;) {
    auto next = co_await source.next();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) break;
    collected.append(std::move(**next));
  }
  body = std::move(collected);
  co_return body->total;
}

void append_body_buffer(std::optional<ContentBuffer>& body, std::vector<std::byte> bytes) {
  if (!body) body.emplace();
  body->append(http::Chunk::from_vector(std::move(bytes)));
}

}  // namespace qoz::sdk
