// The object SDK client's settings record, its construction input, the User-Agent rule and the
// URL-to-host reduction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "sdk/qoz/error.hpp"

namespace qoz::sdk {

class CredentialsProvider;

inline constexpr std::string_view kSdkVersion = "2.9.21";
inline constexpr std::string_view kDefaultRegion = "cn-beijing";

struct QozClientConfig {
  std::optional<std::int64_t> endpoint_port;
  std::string proxy_host;
  std::string proxy_username;
  std::string proxy_password;
  std::string application_name;
  std::string client_name;
  std::string client_version;
  std::optional<std::map<std::string, std::string>> user_agent_extras;
  std::string client_cert_path;
  std::string client_key_path;
  std::string ca_cert_path;
  std::set<std::string, std::less<>> retry_409_codes;
  std::string user_agent;
  std::string region = std::string(kDefaultRegion);
  std::string scheme;
  std::string domain;
  std::string control_scheme;
  std::string control_domain;

  std::int64_t max_retries = 3;
  std::int64_t request_timeout_ms = 120'000;
  std::int64_t connect_timeout_ms = 10'000;
  std::int64_t max_idle_per_host = 1024;
  std::int64_t idle_timeout_ms = 60'000;
  std::int64_t dns_cache_minutes = 15;
  std::int64_t proxy_port = -1;
  std::int64_t expect_continue_threshold = 65'536;
  std::int64_t high_latency_threshold_kb = 100;
  std::int64_t max_redirects = 0;

  bool enable_crc64 = true;
  bool verify_certificates = true;
  bool auto_content_type = true;
  bool is_custom_domain = false;
  bool dns_cache_async_refresh = true;
  bool disable_header_encoding = false;
  bool file_open_mode = false;
};

struct QozClientOptions {
  std::string access_key_id;
  std::string secret_access_key;
  std::string security_token;
  std::string region;
  std::string endpoint;
  std::string control_endpoint;
  std::shared_ptr<CredentialsProvider> credentials_provider;
  QozClientConfig config;
  // The runtime the background tasks and HTTP transfers run on. Required.
  std::optional<boost::asio::any_io_executor> runtime;
  // The pool for blocking work (opening and reading the local files of uploads); a small pool of
  // the client's own when absent.
  std::optional<boost::asio::any_io_executor> blocking;
};

// Fills config.user_agent from the identity strings and extras.
void build_user_agent_qoz(QozClientConfig& config);

struct ParsedHost {
  std::string domain;  // host ([v6] bracketed), ":port" when not the scheme's default
  std::string scheme;  // without "://"
  std::optional<std::int64_t> port;
};

// "parse domain error" (cause UrlParseError) or "no host error".
QozResult<ParsedHost> parse_host_port(std::string_view url);

}  // namespace qoz::sdk
