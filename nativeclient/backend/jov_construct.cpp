// Construction of the directory adapter from the native client's settings, and the namespace rule
// every operation applies first.
#include <fmt/format.h>

#include "nativeclient/backend/jov_frame.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "sdk/jov/credential.hpp"

namespace qoz::nc {
namespace {

constexpr std::string_view kAppName = "pirdex";
constexpr std::string_view kClientName = "nativeclient";
constexpr std::string_view kClientVersion = "1.1.21";

std::chrono::nanoseconds millis(std::uint64_t ms) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

UniResult<jov::JovCredentials> credentials_of(const JovAuth& auth) {
  if (const auto* key = std::get_if<JovAccessKeyAuth>(&auth)) {
    return jov::AccessKeyCredentials{key->access_key_id, key->secret_access_key, key->security_token};
  }
  if (const auto* oauth = std::get_if<JovOAuthAuth>(&auth)) {
    auto made = jov::new_oauth_credentials(oauth->access_token, oauth->refresh_token.value_or(std::string{}));
    if (!made) return std::unexpected(jov_frame::from_sdk(made.error()));
    return std::move(*made);
  }
  return std::unexpected(client_error_from_str("YRB auth_type is not supported for QuorvantelJov"));
}

UniResult<jov::JovClient> build_client(const JovUniClientOptions& options, const jov::JovCredentials& credentials) {
  auto client_options = jov::JovClientOptions::make(credentials, options.executor);
  client_options.blocking_executor = options.blocking_executor;
  auto& config = client_options.config;
  config.endpoint = options.endpoint;
  config.region = options.region;
  config.user_agent.clear();
  config.app_name = kAppName;
  config.client_name = kClientName;
  config.client_version = kClientVersion;
  const JovTimeouts timeouts = options.timeouts.value_or(JovTimeouts{});
  config.connect_timeout = millis(timeouts.connection_timeout_ms);
  config.request_timeout = millis(timeouts.request_timeout_ms);
  config.pool_idle_timeout = millis(timeouts.idle_timeout_ms);
  config.pool_max_idle_per_host = timeouts.max_idle_per_host;
  config.retry.base_delay = std::chrono::milliseconds(100);
  config.retry.max_delay = std::chrono::seconds(30);
  config.retry.max_retries = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(options.max_retry_count, std::numeric_limits<std::uint32_t>::max()));
  if (options.user_agent_detail) {
    config = jov::add_user_agent_extra(std::move(config), options.user_agent_detail->first,
                                       options.user_agent_detail->second);
  }
  config.verify_tls = options.verify_tls;
  config.sign_requests = true;
  config.verify_crc64 = options.crc64_check;
  config.detect_content_type = true;
  if (options.use_std_file_io) config.async_file_body = !*options.use_std_file_io;
  auto client = jov::JovClient::create(std::move(client_options));
  if (!client) return std::unexpected(jov_frame::from_sdk(client.error()));
  return std::move(*client);
}

}  // namespace

UniResult<std::pair<std::string, std::string>> split_namespace(std::string bucket) {
  if (bucket.empty()) return std::unexpected(client_error_from_str("empty namespace"));
  const auto hash = bucket.find('#');
  if (hash == std::string::npos) return std::unexpected(client_error_from_str("invalid namespace"));
  return std::pair{bucket.substr(0, hash), bucket.substr(hash + 1)};
}

UniResult<std::shared_ptr<UniClient>> new_jov_uni_client(JovUniClientOptions options) {
  auto credentials = credentials_of(options.auth);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // The OAuth state is shared by both clients (one token, one refresher); access keys are copied.
  auto write_client = build_client(options, *credentials);
  if (!write_client) return std::unexpected(std::move(write_client.error()));
  auto read_client = build_client(options, *credentials);
  if (!read_client) return std::unexpected(std::move(read_client.error()));
  return std::make_shared<JovUniClient>(std::move(*read_client), std::move(*write_client));
}

}  // namespace qoz::nc
