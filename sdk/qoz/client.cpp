#include "sdk/qoz/client.hpp"

#include <algorithm>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "sdk/qoz/dns_cache.hpp"
#include "sdk/qoz/logging.hpp"
#include "sdk/qoz/endpoint.hpp"
#include "sdk/qoz/head_bucket_cache.hpp"
#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"
#include "sdk/qoz/object/inputs.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSdkModule = "qv_qoz_sdk::asynchronous::qoz";

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<const Credentials>, std::string>>
StaticCredentialsProvider::credentials(std::int64_t) {
  co_return credentials_;
}

QozSdkClient::~QozSdkClient() {
  closed_->store(true);
  stop_->stop();
  {
    std::lock_guard lock(tasks_mutex_);
    if (tasks_) {
      for (auto& task : *tasks_) task.abort();
    }
  }
  if (own_blocking_pool_) own_blocking_pool_->join();
}

std::size_t QozSdkClient::background_task_count() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_ ? tasks_->size() : 0;
}

asio::awaitable<QozResult<std::shared_ptr<const Credentials>>> QozSdkClient::current_credentials() {
  {
    std::shared_lock lock(holder_->mutex);
    if (holder_->value) co_return holder_->value;
  }
  auto provider = provider_.load();
  auto loaded = co_await provider->credentials(kCredentialsDurationSeconds);
  if (!loaded) {
    co_return std::unexpected(
        client_error_with_cause("load credentials error", QozErrorCause::other(loaded.error())));
  }
  co_return std::move(*loaded);
}

bool QozSdkClient::replace_credentials(Credentials credentials) {
  if (!own_provider_) return false;
  provider_.store(std::make_shared<StaticCredentialsProvider>(new_qoz_credentials(
      std::move(credentials.access_key_id), std::move(credentials.secret_access_key),
      std::move(credentials.security_token))));
  return true;
}

asio::awaitable<void> QozSdkClient::close() {
  closed_->store(true);
  stop_->stop();
  std::optional<std::vector<base::JoinHandle<void>>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  if (!tasks) co_return;
  // A task that panicked has already been logged by the task itself; the outcome is not needed.
  for (auto& task : *tasks) (void)co_await task.join();
}

namespace {

// One pass of the credential refresh: a failed load is logged and the holder keeps what it had.
asio::awaitable<void> credential_refresh_pass(std::shared_ptr<CredentialsProvider> provider,
                                              std::shared_ptr<CredentialsHolder> holder) {
  auto loaded = co_await provider->credentials(kCredentialsDurationSeconds);
  if (!loaded) {
    QLOG(warn, sdk_log_target(), fmt::format("async load credentials error, {}", loaded.error()),
         base::log::kv("module", kSdkModule));
    co_return;
  }
  std::unique_lock lock(holder->mutex);
  holder->value = std::move(*loaded);
}

}  // namespace

QozResult<std::optional<http::ProxyConfig>> proxy_from_config(const QozClientConfig& config) {
  std::string host = config.proxy_host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) return std::optional<http::ProxyConfig>{};
  host = unicode_lower(host);
  if (!host.starts_with("http://") && !host.starts_with("https://")) host = "http://" + host;
  if (config.proxy_port >= 0) host += fmt::format(":{}", config.proxy_port);
  auto parsed = parse_host_port(host);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  http::ProxyConfig proxy;
  proxy.url = fmt::format("{}://{}", parsed->scheme, parsed->domain);
  // A host the web's URL rules allow may still be refused by the HTTP client ("a!b.example"). One
  // URL serves plain and TLS requests alike, so its refusal is always met first as the plain one.
  if (auto accepted = http::check_proxy_url(proxy.url); !accepted) {
    return std::unexpected(
        client_error_with_cause("build http proxy error", QozErrorCause::other(std::move(accepted.error().message))));
  }
  if (!config.proxy_username.empty() && !config.proxy_password.empty()) {
    proxy.username = config.proxy_username;
    proxy.password = config.proxy_password;
  }
  return std::optional<http::ProxyConfig>{std::move(proxy)};
}

QozResult<std::shared_ptr<QozSdkClient>> build_qoz_sdk_client(QozClientOptions options) {
  return build_qoz_sdk_client_with(std::move(options), nullptr);
}

QozResult<std::shared_ptr<QozSdkClient>> build_qoz_sdk_client_with(
    QozClientOptions options, std::shared_ptr<HostResolver> resolver) {
  if (!options.runtime) return std::unexpected(client_error("build qoz client error: no runtime"));
  QozClientConfig config = std::move(options.config);
  if (auto r = set_region_endpoint(config, options.endpoint, options.region); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = set_control_endpoint(config, options.control_endpoint); !r) {
    return std::unexpected(std::move(r.error()));
  }
  build_user_agent_qoz(config);

  http::ClientConfig hc;
  hc.user_agent = config.user_agent;
  hc.connect_timeout = std::chrono::milliseconds(std::max<std::int64_t>(config.connect_timeout_ms, 0));
  hc.idle_timeout = std::chrono::milliseconds(std::max<std::int64_t>(config.idle_timeout_ms, 0));
  hc.max_idle_per_host = static_cast<std::size_t>(std::max<std::int64_t>(config.max_idle_per_host, 0));
  if (config.request_timeout_ms >= 1) {
    hc.request_timeout = std::chrono::milliseconds(config.request_timeout_ms);
  } else {
    hc.request_timeout.reset();
  }
  hc.max_redirects = config.max_redirects >= 1 ? static_cast<long>(config.max_redirects) : 0;
  auto proxy = proxy_from_config(config);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  hc.proxy = std::move(*proxy);
  hc.verify_certificates = config.verify_certificates;
  if (!config.ca_cert_path.empty()) {
    auto pem = load_ca_certificate(config.ca_cert_path);
    if (!pem) return std::unexpected(std::move(pem.error()));
    hc.extra_root_certificates_pem = std::move(*pem);
  }
  if (!config.client_cert_path.empty() && !config.client_key_path.empty()) {
    auto pem = load_client_identity(config.client_cert_path, config.client_key_path);
    if (!pem) return std::unexpected(std::move(pem.error()));
    hc.client_identity_pem = std::move(*pem);
  }

  auto client = std::make_shared<QozSdkClient>();
  client->head_bucket_cache_ = std::make_shared<HeadBucketCache>();
  client->executor_ = *options.runtime;
  if (options.blocking) {
    client->blocking_ = *options.blocking;
  } else {
    client->own_blocking_pool_ = std::make_unique<asio::thread_pool>(2);
    client->blocking_ = client->own_blocking_pool_->get_executor();
  }
  client->tasks_.emplace();
  if (config.dns_cache_minutes >= 1) {
    const std::uint16_t port = config.endpoint_port
                                   ? static_cast<std::uint16_t>(*config.endpoint_port)
                                   : (config.scheme == "https://" ? 443 : 80);
    auto dns = new_dns_cache(config.dns_cache_minutes, config.dns_cache_async_refresh, port,
                             client->executor_, client->closed_, client->stop_, std::move(resolver));
    client->dns_cache_ = dns.cache;
    hc.resolver = dns.cache;
    if (dns.task) client->tasks_->push_back(std::move(*dns.task));
  }
  std::shared_ptr<CredentialsProvider> provider = options.credentials_provider;
  client->own_provider_ = !provider;
  if (!provider) {
    provider = std::make_shared<StaticCredentialsProvider>(std::make_shared<const Credentials>(
        Credentials{std::move(options.access_key_id), std::move(options.secret_access_key),
                    std::move(options.security_token)}));
  }
  auto http = http::HttpClient::create(client->executor_, std::move(hc));
  if (!http) {
    // Dropping `client` stops and aborts a DNS refresh task already started.
    return std::unexpected(
        client_error_with_cause("build qoz client error", QozErrorCause::other(http.error().message)));
  }
  client->http_ = std::move(*http);
  client->provider_.store(provider);
  if (options.credentials_provider) {
    client->tasks_->push_back(spawn_background_loop(
        client->executor_,
        BackgroundLoop{.interval = std::chrono::seconds(600),
                       .closed = client->closed_,
                       .stop = client->stop_,
                       .pass = [provider, holder = client->holder_] {
                         return credential_refresh_pass(provider, holder);
                       }}));
  }
  client->config_.store(std::make_shared<const QozClientConfig>(std::move(config)));
  return client;
}

}  // namespace qoz::sdk
