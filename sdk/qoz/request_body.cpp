#include <memory>

#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

RequestBody RequestBody::bytes(std::string data) {
  RequestBody b;
  b.kind = Kind::bytes;
  b.length = static_cast<std::int64_t>(data.size());
  std::vector<http::Chunk> chunks;
  if (!data.empty()) chunks.push_back(http::Chunk::from_string(std::move(data)));
  b.source = http::make_chunks_source(std::move(chunks));
  return b;
}

RequestBody RequestBody::buffer(std::vector<http::Chunk> chunks) {
  RequestBody b;
  b.kind = Kind::buffer;
  std::int64_t total = 0;
  for (const auto& c : chunks) total += static_cast<std::int64_t>(c.bytes.size());
  b.length = total;
  b.source = http::make_chunks_source(std::move(chunks));
  return b;
}

RequestBody RequestBody::stream(std::unique_ptr<http::BodySource> source, std::int64_t length) {
  RequestBody b;
  b.kind = Kind::stream;
  b.length = length;
  b.source = std::move(source);
  return b;
}

}  // namespace qoz::sdk
