// Presigned URLs: a URL that carries its own signature in the query string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/qoz/config.hpp"
#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

struct PresignUrlInput {
  HttpMethod method = HttpMethod::get;
  std::string bucket;
  std::string key;
  std::string alternative_endpoint;
  ParamMap headers;
  ParamMap query;
  std::int64_t expires = 3600;  // seconds; below 1 means 3600
  bool sign_all_headers = false;
  std::optional<bool> is_custom_domain;
};

struct PresignUrlOutput {
  std::string url;
  ParamMap headers;
};

// `now` is the signing time (the current time when absent).
QozResult<PresignUrlOutput> presign_url(const QozClientConfig& config, std::string_view access_key_id,
                                        std::string_view secret_access_key,
                                        std::string_view security_token, const PresignUrlInput& input,
                                        std::optional<UtcTime> now = std::nullopt);

}  // namespace qoz::sdk
