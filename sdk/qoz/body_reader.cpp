#include "sdk/qoz/body_reader.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crc.hpp"
#include "sdk/qoz/internal/encoding.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;

QozBodyReader::QozBodyReader(std::unique_ptr<http::BodySource> inner, std::int64_t expected_length)
    : inner_(std::move(inner)), expected_(expected_length) {}

void QozBodyReader::set_crc(std::shared_ptr<Crc64Cell> cell, std::optional<std::uint64_t> init) {
  crc_cell_ = std::move(cell);
  init_crc64_ = init;
}

void QozBodyReader::attach_rate_limiter(std::shared_ptr<QozRateLimiter> limiter) {
  limiter_ = std::move(limiter);
}

void QozBodyReader::set_listener(std::shared_ptr<TransferListener> listener, const QozRequest& request) {
  listener_ = std::move(listener);
  status_template_.operation = request.operation;
  status_template_.bucket = request.bucket;
  status_template_.key = request.key;
  status_template_.context_value = static_cast<std::uint64_t>(request.attempt);
  status_template_.total_bytes = expected_;
}

void QozBodyReader::notify(std::uint8_t kind, std::int64_t step) {
  if (!listener_) return;
  DataTransferStatus s = status_template_;
  s.kind = kind;
  s.consumed_bytes = consumed_;
  s.step_bytes = step;
  listener_->on_transfer(s);
}

void QozBodyReader::finish() {
  finished_ = true;
  if (crc_cell_) {
    crc_cell_->value.store(init_crc64_ ? crc64_combine(*init_crc64_, crc_, static_cast<std::uint64_t>(consumed_))
                                       : crc_);
  }
  notify(DataTransferStatus::succeeded, -1);
}

asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> QozBodyReader::next() {
  if (finished_) co_return std::optional<http::Chunk>{};
  if (!started_) {
    started_ = true;
    notify(DataTransferStatus::started, -1);
  }
  if (!pending_) {
    auto chunk = co_await inner_->next();
    if (!chunk) {
      notify(DataTransferStatus::failed, -1);
      co_return std::unexpected(std::move(chunk.error()));
    }
    if (!*chunk) {
      if (expected_ >= 0 && consumed_ < expected_) {
        finished_ = true;
        notify(DataTransferStatus::failed, -1);
        co_return std::unexpected(
            fmt::format("premature end, expected {}, actual {}", expected_, consumed_));
      }
      finish();
      co_return std::optional<http::Chunk>{};
    }
    if ((*chunk)->bytes.empty()) co_return std::move(*chunk);
    // A source longer than the declared length is sent up to that length and no further.
    if (expected_ >= 0) {
      const auto remaining = static_cast<std::size_t>(expected_ - consumed_);
      if (remaining == 0) {
        finish();
        co_return std::optional<http::Chunk>{};
      }
      if ((*chunk)->bytes.size() > remaining) (*chunk)->bytes = (*chunk)->bytes.first(remaining);
    }
    pending_ = std::move(**chunk);
  }
  // Hand over at most the limiter's capacity at a time, so a large chunk is never refused forever.
  http::Chunk piece = *pending_;
  if (limiter_ && limiter_->capacity() > 0 &&
      piece.bytes.size() > static_cast<std::size_t>(limiter_->capacity())) {
    const auto cap = static_cast<std::size_t>(limiter_->capacity());
    piece.bytes = pending_->bytes.first(cap);
    pending_->bytes = pending_->bytes.subspan(cap);
  } else {
    pending_.reset();
  }
  if (limiter_) {
    int refusals = 0;
    for (;;) {
      auto answer = limiter_->acquire(static_cast<std::int64_t>(piece.bytes.size()));
      if (answer.granted) break;
      if (++refusals > kMaxAcquireRefusals) {
        notify(DataTransferStatus::failed, -1);
        co_return std::unexpected(std::string("exceeded max acquire times"));
      }
      co_await base::sleep_for(answer.wait.value_or(std::chrono::milliseconds(10)));
    }
  }
  consumed_ += static_cast<std::int64_t>(piece.bytes.size());
  if (crc_cell_) crc_ = base::crc64_update(crc_, piece.bytes);
  notify(DataTransferStatus::progress, static_cast<std::int64_t>(piece.bytes.size()));
  // The piece that reaches the declared length is the last: the source is not asked again.
  if (expected_ >= 0 && consumed_ == expected_) finish();
  co_return std::optional<http::Chunk>{std::move(piece)};
}

std::unique_ptr<QozBodyReader> wrap_request_body(RequestBody body, std::shared_ptr<Crc64Cell> cell,
                                                 std::int64_t declared_length,
                                                 const QozRequest& request) {
  auto reader = std::make_unique<QozBodyReader>(std::move(body.source), declared_length);
  if (cell) reader->set_crc(std::move(cell), std::nullopt);
  (void)request;
  return reader;
}

}  // namespace qoz::sdk
