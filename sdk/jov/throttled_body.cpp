#include "sdk/jov/throttled_body.hpp"

#include "base/clock.hpp"

namespace qoz::jov {

namespace asio = boost::asio;

ThrottledBody::ThrottledBody(std::unique_ptr<http::BodySource> source, std::shared_ptr<JovRateLimiter> limiter,
                             std::optional<Crc64Cell> cell)
    : source_(std::move(source)), limiter_(std::move(limiter)), cell_(std::move(cell)) {}

asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> ThrottledBody::next() {
  for (;;) {
    if (!current_) {
      auto item = co_await source_->next();
      if (!item) co_return std::unexpected(std::move(item.error()));
      if (!*item) co_return std::optional<http::Chunk>{};
      http::Chunk chunk = std::move(**item);
      if (cell_) {
        digest_.update(chunk.bytes);
        cell_->store(digest_.value());
      }
      if (chunk.bytes.empty()) continue;
      current_ = std::move(chunk);
    }
    if (!limiter_) {
      http::Chunk out = std::move(*current_);
      current_.reset();
      co_return std::optional<http::Chunk>(std::move(out));
    }
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(limiter_->max_chunk(), current_->bytes.size()));
    const AcquireAnswer answer = limiter_->acquire_bytes(piece);
    if (!answer.granted) {
      co_await base::sleep_for(answer.wait.value_or(std::chrono::milliseconds(10)));
      continue;
    }
    if (piece < current_->bytes.size()) {
      http::Chunk out{current_->owner, current_->bytes.first(piece)};
      current_->bytes = current_->bytes.subspan(piece);
      co_return std::optional<http::Chunk>(std::move(out));
    }
    http::Chunk out = std::move(*current_);
    current_.reset();
    co_return std::optional<http::Chunk>(std::move(out));
  }
}

namespace {

class ResponseBodySource final : public http::BodySource {
 public:
  explicit ResponseBodySource(http::ResponseBody body) : body_(std::move(body)) {}

  asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    auto chunk = co_await body_.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().to_string());
    co_return std::move(*chunk);
  }

 private:
  http::ResponseBody body_;
};

}  // namespace

std::unique_ptr<http::BodySource> response_body_source(http::ResponseBody body) {
  return std::make_unique<ResponseBodySource>(std::move(body));
}

}  // namespace qoz::jov
