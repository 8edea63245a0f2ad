// A chunk stream handed out only as fast as a byte-rate limiter allows, optionally publishing the
// CRC-64 of every byte its source yielded.
#pragma once

#include <memory>
#include <optional>

#include "base/crc.hpp"
#include "http/http_client.hpp"
#include "sdk/jov/rate_limiter.hpp"
#include "sdk/jov/types.hpp"

namespace qoz::jov {

class ThrottledBody final : public http::BodySource {
 public:
  ThrottledBody(std::unique_ptr<http::BodySource> source, std::shared_ptr<JovRateLimiter> limiter,
                std::optional<Crc64Cell> cell = std::nullopt);

  boost::asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override;

 private:
  std::unique_ptr<http::BodySource> source_;
  std::shared_ptr<JovRateLimiter> limiter_;
  std::optional<Crc64Cell> cell_;
  base::Crc64 digest_;
  std::optional<http::Chunk> current_;
};

// The body of an HTTP answer as a chunk source; a read failure is the HTTP error's text.
std::unique_ptr<http::BodySource> response_body_source(http::ResponseBody body);

}  // namespace qoz::jov
