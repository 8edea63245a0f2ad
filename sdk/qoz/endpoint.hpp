// Endpoints, regions and request hosts: settling the data and control endpoints at construction,
// and building each request's Host value and URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/qoz/config.hpp"
#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

struct ParsedEndpoint {
  std::string scheme;  // "http://" or "https://"
  std::string domain;  // host, ":port" when not the scheme's default
  std::optional<std::int64_t> port;
};

std::optional<std::string_view> region_endpoint(std::string_view region) noexcept;
std::optional<std::string_view> region_control_endpoint(std::string_view region) noexcept;
bool is_s3_endpoint_host(std::string_view host) noexcept;

QozResult<ParsedEndpoint> parse_endpoint(std::string_view endpoint);
// On failure the record is unchanged.
QozResult<void> set_region_endpoint(QozClientConfig& config, std::string endpoint, std::string region);
QozResult<void> set_control_endpoint(QozClientConfig& config, std::string control_endpoint);

std::string build_request_host(const QozClientConfig& config, std::string_view bucket,
                               std::string_view domain, bool custom_domain);
std::string request_host(const QozClientConfig& config, std::string_view bucket);
std::string build_url(const QozClientConfig& config, std::string_view bucket, std::string_view key,
                      std::string_view scheme, std::string_view domain, bool append_key,
                      bool custom_domain);
std::string build_data_url(const QozClientConfig& config, std::string_view bucket,
                           std::string_view key);
// The request's URL: base URL (control endpoint when marked) and the query items: keys
// percent-encoded here, values as the signer left them (already percent-encoded).
std::string request_url_with_query(const QozRequest& request, const QozClientConfig& config);

}  // namespace qoz::sdk
