// Small value types of the HTTP client: names, error texts, chunks, in-memory body sources.
#include "http/http_client.hpp"

#include <cstring>

namespace qoz::http {

std::string_view method_name(Method m) noexcept {
  switch (m) {
    case Method::get: return "GET";
    case Method::put: return "PUT";
    case Method::post: return "POST";
    case Method::del: return "DELETE";
    case Method::head: return "HEAD";
  }
  return "GET";
}

std::string_view error_kind_name(ErrorKind k) noexcept {
  switch (k) {
    case ErrorKind::build: return "build";
    case ErrorKind::connect: return "connect";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::send: return "send";
    case ErrorKind::body: return "body";
    case ErrorKind::cancelled: return "cancelled";
  }
  return "unknown";
}

std::string Error::to_string() const {
  std::string s(error_kind_name(kind));
  s += " error: ";
  s += message;
  return s;
}

Chunk Chunk::from_string(std::string s) {
  auto owner = std::make_shared<const std::string>(std::move(s));
  std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(owner->data()), owner->size()};
  return Chunk{std::move(owner), bytes};
}

Chunk Chunk::from_vector(std::vector<std::byte> v) {
  auto owner = std::make_shared<const std::vector<std::byte>>(std::move(v));
  std::span<const std::byte> bytes{owner->data(), owner->size()};
  return Chunk{std::move(owner), bytes};
}

namespace {

class ChunksSource final : public BodySource {
 public:
  explicit ChunksSource(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

  boost::asio::awaitable<std::expected<std::optional<Chunk>, std::string>> next() override {
    if (next_ == chunks_.size()) co_return std::optional<Chunk>{};
    co_return std::optional<Chunk>{std::move(chunks_[next_++])};
  }

 private:
  std::vector<Chunk> chunks_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<BodySource> make_chunks_source(std::vector<Chunk> chunks) {
  return std::make_unique<ChunksSource>(std::move(chunks));
}

std::optional<std::string_view> Response::header(std::string_view lower_name) const noexcept {
  for (const auto& h : headers) {
    if (h.name == lower_name) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace qoz::http
