#include "sdk/qoz/endpoint.hpp"

#include <array>
#include <utility>

#include "sdk/qoz/internal/encoding.hpp"

namespace qoz::sdk {

namespace {

struct RegionRow {
  std::string_view region;
  std::string_view endpoint;
  std::string_view control_endpoint;
};

constexpr std::array<RegionRow, 6> kRegions = {{
    {"cn-beijing", "https://qoz-cn-beijing.qozcloud.com", "https://qoz-control.cn-beijing.qozcloud.com"},
    {"cn-shanghai", "https://qoz-cn-shanghai.qozcloud.com", "https://qoz-control.cn-shanghai.qozcloud.com"},
    {"cn-guangzhou", "https://qoz-cn-guangzhou.qozcloud.com", "https://qoz-control.cn-guangzhou.qozcloud.com"},
    {"cn-hongkong", "https://qoz-cn-hongkong.qozcloud.com", "https://qoz-control.cn-hongkong.qozcloud.com"},
    {"ap-southeast-1", "https://qoz-ap-southeast-1.qozcloud.com", "https://qoz-control.ap-southeast-1.qozcloud.com"},
    {"ap-southeast-3", "https://qoz-ap-southeast-3.qozcloud.com", "https://qoz-control.ap-southeast-3.qozcloud.com"},
}};

constexpr std::array<std::string_view, 14> kS3Hosts = {
    "qoz-s3.cn-beijing.qozcloud.com",          "qoz-s3.cn-shanghai.qozcloud.com",
    "qoz-s3.cn-guangzhou.qozcloud.com",        "qoz-s3.cn-hongkong.qozcloud.com",
    "qoz-s3.ap-southeast-1.qozcloud.com",      "qoz-s3.ap-southeast-3.qozcloud.com",
    "qoz-s3.ivolces.cn-beijing.qozcloud.com",  "qoz-s3.ivolces.cn-shanghai.qozcloud.com",
    "qoz-s3.ivolces.cn-guangzhou.qozcloud.com", "qoz-s3.ivolces.cn-hongkong.qozcloud.com",
    "qoz-s3.ivolces.ap-southeast-1.qozcloud.com", "qoz-s3.ivolces.ap-southeast-3.qozcloud.com",
    "qoz-s3.cn-beijing2.qozcloud.com",         "qoz-s3.cn-shanghai2.qozcloud.com",
};

}  // namespace

std::optional<std::string_view> region_endpoint(std::string_view region) noexcept {
  for (const auto& row : kRegions) {
    if (row.region == region) return row.endpoint;
  }
  return std::nullopt;
}

std::optional<std::string_view> region_control_endpoint(std::string_view region) noexcept {
  for (const auto& row : kRegions) {
    if (row.region == region) return row.control_endpoint;
  }
  return std::nullopt;
}

bool is_s3_endpoint_host(std::string_view host) noexcept {
  for (auto h : kS3Hosts) {
    if (h == host) return true;
  }
  return false;
}

QozResult<ParsedEndpoint> parse_endpoint(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  endpoint = base::trim_unicode_space(endpoint);
  if (endpoint.empty()) return std::unexpected(client_error("invalid endpoint"));
  std::string scheme;
  std::string text;
  if (endpoint.starts_with("http://")) {
    scheme = "http://";
    text = std::string(endpoint);
  } else if (endpoint.starts_with("https://")) {
    scheme = "https://";
    text = std::string(endpoint);
  } else {
    scheme = "https://";
    text = "https://" + std::string(endpoint);
  }
  auto parsed = parse_host_port(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return ParsedEndpoint{std::move(scheme), std::move(parsed->domain), parsed->port};
}

QozResult<void> set_region_endpoint(QozClientConfig& config, std::string endpoint,
                                    std::string region) {
  const std::string trimmed_region(base::trim_unicode_space(region));
  if (trimmed_region.empty()) return std::unexpected(client_error("no region specified"));
  std::string ep = unicode_lower(base::trim_unicode_space(endpoint));
  if (ep.empty()) {
    auto table = region_endpoint(trimmed_region);
    if (!table) return std::unexpected(client_error("no endpoint specified"));
    ep = std::string(*table);
  }
  auto parsed = parse_endpoint(ep);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (is_s3_endpoint_host(parsed->domain)) {
    return std::unexpected(
        client_error("invalid endpoint, please use QOZ endpoint rather than S3 endpoint"));
  }
  config.region = trimmed_region;
  config.scheme = std::move(parsed->scheme);
  config.domain = std::move(parsed->domain);
  config.endpoint_port = parsed->port;
  return {};
}

QozResult<void> set_control_endpoint(QozClientConfig& config, std::string control_endpoint) {
  if (config.region.empty()) return std::unexpected(client_error("no region specified"));
  std::string ep = unicode_lower(base::trim_unicode_space(control_endpoint));
  if (ep.empty()) {
    auto table = region_control_endpoint(config.region);
    if (!table) return {};
    ep = std::string(*table);
  }
  auto parsed = parse_endpoint(ep);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->port != config.endpoint_port) {
    return std::unexpected(client_error("mismatched port between control endpoint and endpoint"));
  }
  config.control_scheme = std::move(parsed->scheme);
  config.control_domain = std::move(parsed->domain);
  return {};
}

std::string build_request_host(const QozClientConfig& config, std::string_view bucket,
                               std::string_view domain, bool custom_domain) {
  const std::string_view d = domain.empty() ? std::string_view(config.domain) : domain;
  if (!bucket.empty() && !custom_domain) {
    std::string host;
    host.reserve(bucket.size() + 1 + d.size());
    host.append(bucket).append(".").append(d);
    return host;
  }
  return std::string(d);
}

std::string request_host(const QozClientConfig& config, std::string_view bucket) {
  return build_request_host(config, bucket, {}, config.is_custom_domain);
}

std::string build_url(const QozClientConfig& config, std::string_view bucket, std::string_view key,
                      std::string_view scheme, std::string_view domain, bool append_key,
                      bool custom_domain) {
  const std::string_view s = scheme.empty() ? std::string_view(config.scheme) : scheme;
  const std::string_view d = domain.empty() ? std::string_view(config.domain) : domain;
  std::string url;
  url.reserve(s.size() + bucket.size() + d.size() + key.size() * 3 + 2);
  url.append(s);
  if (!bucket.empty() && !custom_domain) url.append(bucket).append(".");
  url.append(d);
  if (!key.empty() && append_key) url.append("/").append(uri_encode(key, "/"));
  return url;
}

std::string build_data_url(const QozClientConfig& config, std::string_view bucket,
                           std::string_view key) {
  return build_url(config, bucket, key, {}, {}, true, config.is_custom_domain);
}

std::string request_url_with_query(const QozRequest& request, const QozClientConfig& config) {
  std::string url =
      request.control_endpoint
          ? build_url(config, request.bucket, request.key, config.control_scheme,
                      config.control_domain, true, config.is_custom_domain)
          : build_data_url(config, request.bucket, request.key);
  if (request.query && !request.query->empty()) {
    url.push_back('?');
    bool first = true;
    for (const auto& [key, value] : *request.query) {
      if (!first) url.push_back('&');
      first = false;
      // Keys encoded as the signer encodes them in the canonical query, so that a caller's key
      // with a reserved character ("a&b", "#", "%") is sent as it was signed rather than adding
      // or cutting parameters; values already encoded by the signer.
      url.append(uri_encode(key)).append("=").append(value);
    }
  }
  return url;
}

}  // namespace qoz::sdk
