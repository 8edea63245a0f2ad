#include "sdk/qoz/response.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/qoz/header_writers.hpp"
#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;

namespace {

QozError too_large(std::uint64_t size) {
  return client_error(fmt::format("response body too large: {} bytes, max allowed: {} bytes", size,
                                  kMaxResponseBodySize));
}

}  // namespace

ResponseHeaderWalk walk_response_headers(const http::Response& response) {
  ResponseHeaderWalk walk;
  walk.info.status_code = response.status;
  // Names are visited in the order of their first appearance, each with all its values in the
  // order they arrived: of two metadata names that decode to one key, the name seen later wins,
  // however the values of the other are interleaved with it.
  const auto& headers = response.headers;
  std::vector<std::string> names;
  names.reserve(headers.size());
  std::unordered_map<std::string_view, std::size_t> first_seen;
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (first appearance of the name, index)
  order.reserve(headers.size());
  for (const auto& h : headers) names.push_back(unicode_lower(h.name));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    order.emplace_back(first_seen.try_emplace(names[i], i).first->second, i);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [first, index] : order) {
    std::string name = std::move(names[index]);
    std::string value = header_value_to_string(headers[index].value);
    if (name == "x-qoz-ec") {
      walk.ec = value;
    } else if (name == "x-qoz-id-2") {
      walk.info.id2 = value;
    } else if (name == "x-qoz-request-id") {
      walk.info.request_id = value;
    } else if (name.starts_with(kMetaPrefix)) {
      auto key = percent_decode(std::string_view(name).substr(kMetaPrefix.size()));
      auto decoded = key ? percent_decode(value) : std::nullopt;
      if (key && decoded) walk.meta.insert_or_assign(std::move(*key), std::move(*decoded));
    }
    // A repeated checksum header keeps every distinct value, joined as HTTP combines field lines,
    // so that a reader sees the conflict instead of whichever value came last.
    if (name == "x-qoz-hash-crc32c") {
      auto [it, inserted] = walk.info.header.try_emplace(std::move(name), value);
      if (!inserted && it->second != value) it->second.append(", ").append(value);
      continue;
    }
    walk.info.header.insert_or_assign(std::move(name), std::move(value));
  }
  return walk;
}

asio::awaitable<QozResult<std::vector<http::Chunk>>> read_response_chunks(http::Response response) {
  const auto announced = response.body.announced_length();
  if (announced && *announced > kMaxResponseBodySize) co_return std::unexpected(too_large(*announced));
  std::vector<http::Chunk> chunks;
  std::size_t size = 0;
  for (;;) {
    auto chunk = co_await response.body.next_chunk();
    if (!chunk) {
      co_return std::unexpected(
          client_error_with_cause("stream read error", QozErrorCause::io(chunk.error().message)));
    }
    if (!*chunk) break;
    const std::size_t n = (*chunk)->bytes.size();
    if (size + n > kMaxResponseBodySize) {
      // An unannounced body past the cap is refused like an announced one: never truncated.
      co_return std::unexpected(too_large(size + n));
    }
    size += n;
    if (n != 0) chunks.push_back(std::move(**chunk));
  }
  if (announced && size < *announced) {
    co_return std::unexpected(client_error_with_cause(
        "stream read error", QozErrorCause::io(fmt::format("premature end, expected {}, actual {}", *announced, size))));
  }
  co_return chunks;
}

asio::awaitable<QozResult<std::vector<std::byte>>> read_response_body(http::Response response) {
  auto chunks = co_await read_response_chunks(std::move(response));
  if (!chunks) co_return std::unexpected(std::move(chunks.error()));
  std::size_t size = 0;
  for (const auto& c : *chunks) size += c.bytes.size();
  std::vector<std::byte> buffer;
  buffer.reserve(size);
  for (const auto& c : *chunks) buffer.insert(buffer.end(), c.bytes.begin(), c.bytes.end());
  co_return buffer;
}

asio::awaitable<QozResult<records::ErrorResponse>> read_error_response(http::Response response) {
  auto read = read_response_body(std::move(response));
  auto body = co_await std::move(read);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_error_response(
      std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

asio::awaitable<QozError> server_error_from_response(HttpMethod method, http::Response response,
                                                     ResponseHeaderWalk walk) {
  QozServerError e;
  e.status_code = walk.info.status_code;
  e.request_id = std::move(walk.info.request_id);
  e.id2 = std::move(walk.info.id2);
  e.header = std::move(walk.info.header);
  if (method != HttpMethod::head) {
    auto read = read_error_response(std::move(response));
    auto parsed = co_await std::move(read);
    if (parsed) {
      e.message = std::move(parsed->message);
      e.code = std::move(parsed->code);
      e.host_id = std::move(parsed->host_id);
      e.resource = std::move(parsed->resource);
      e.ec = std::move(parsed->ec);
      e.key = std::move(parsed->key);
      co_return QozError(std::move(e));
    }
  }
  e.message = fmt::format("unexpected status code: {:03}", e.status_code);
  e.ec = std::move(walk.ec);
  co_return QozError(std::move(e));
}

}  // namespace qoz::sdk
