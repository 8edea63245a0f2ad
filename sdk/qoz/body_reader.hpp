// QozBodyReader: wraps a request or response body, counts its bytes against the expected length,
// ends the body at that length (a longer source is cut there, a shorter one fails), and optionally keeps a CRC-64 of the bytes, asks a rate limiter before each piece and reports
// progress to a transfer listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/http_client.hpp"
#include "sdk/qoz/rate_limiter.hpp"
#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

struct Crc64Cell {
  std::atomic<std::uint64_t> value{0};
};

class QozBodyReader final : public http::BodySource {
 public:
  QozBodyReader(std::unique_ptr<http::BodySource> inner, std::int64_t expected_length);

  void set_crc(std::shared_ptr<Crc64Cell> cell, std::optional<std::uint64_t> init_crc64);
  void attach_rate_limiter(std::shared_ptr<QozRateLimiter> limiter);
  void set_listener(std::shared_ptr<TransferListener> listener, const QozRequest& request);

  boost::asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override;

  // Consecutive refusals after which the transfer fails.
  static constexpr int kMaxAcquireRefusals = 30;

 private:
  void notify(std::uint8_t kind, std::int64_t step);
  // The body is complete: the CRC-64 goes to its cell and listeners hear of the success.
  void finish();

  std::unique_ptr<http::BodySource> inner_;
  const std::int64_t expected_;
  std::int64_t consumed_ = 0;
  std::shared_ptr<Crc64Cell> crc_cell_;
  std::optional<std::uint64_t> init_crc64_;
  std::uint64_t crc_ = 0;
  std::shared_ptr<QozRateLimiter> limiter_;
  std::shared_ptr<TransferListener> listener_;
  DataTransferStatus status_template_;
  bool started_ = false;
  bool finished_ = false;
  // A chunk being handed over in pieces no larger than the limiter's capacity.
  std::optional<http::Chunk> pending_;
};

// wrap_request_body: a reader around the body counting against the declared length.
std::unique_ptr<QozBodyReader> wrap_request_body(RequestBody body, std::shared_ptr<Crc64Cell> cell,
                                                 std::int64_t declared_length,
                                                 const QozRequest& request);

}  // namespace qoz::sdk
