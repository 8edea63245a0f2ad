// QozSdkClient: the object SDK's client. Built from QozClientOptions in a fixed order (endpoints,
// User-Agent, HTTP client settings, DNS cache, credentials), shared by reference counting, closed
// explicitly with close(), which stops and awaits its background tasks (see background.hpp).
// Destroying a client that was not closed stops and aborts its tasks without waiting for them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/atomic_shared_ptr.hpp"
#include "http/http_client.hpp"
#include "sdk/qoz/background.hpp"
#include "sdk/qoz/config.hpp"
#include "sdk/qoz/credentials.hpp"
#include "sdk/qoz/error.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qoz::sdk {

class DnsCache;
class HostResolver;
class HeadBucketCache;

// The credentials the refresh task last loaded; empty until its first successful load.
struct CredentialsHolder {
  std::shared_mutex mutex;
  std::shared_ptr<const Credentials> value;
};

class QozSdkClient {
 public:
  // Use build_qoz_sdk_client.
  QozSdkClient() = default;
  ~QozSdkClient();
  QozSdkClient(const QozSdkClient&) = delete;
  QozSdkClient& operator=(const QozSdkClient&) = delete;

  // One read-only snapshot of the configuration.
  std::shared_ptr<const QozClientConfig> config() const { return config_.load(); }
  http::HttpClient& http() const noexcept { return *http_; }
  const std::shared_ptr<DnsCache>& dns_cache() const noexcept { return dns_cache_; }
  boost::asio::any_io_executor executor() const { return executor_; }
  // Where file I/O of upload bodies runs, never on the runtime's workers.
  boost::asio::any_io_executor blocking_executor() const { return blocking_; }
  // The bucket types this client has looked up (GetFileStatus needs them).
  HeadBucketCache& head_bucket_cache() const noexcept { return *head_bucket_cache_; }

  // The holder's credentials, else the provider's; "load credentials error" on a provider failure.
  boost::asio::awaitable<QozResult<std::shared_ptr<const Credentials>>> current_credentials();
  // Swaps the provider of a client that made its own from configured keys; false otherwise.
  bool replace_credentials(Credentials credentials);

  // Sets the closed flag, fires the stop signal and awaits the background tasks in start order.
  boost::asio::awaitable<void> close();
  bool closed() const noexcept { return closed_->load(); }
  // Test seam: how many background tasks the client holds.
  std::size_t background_task_count() const;

 private:
  friend QozResult<std::shared_ptr<QozSdkClient>> build_qoz_sdk_client(QozClientOptions options);
  friend QozResult<std::shared_ptr<QozSdkClient>> build_qoz_sdk_client_with(
      QozClientOptions options, std::shared_ptr<HostResolver> resolver);

  std::shared_ptr<http::HttpClient> http_;
  base::AtomicSharedPtr<const QozClientConfig> config_;
  base::AtomicSharedPtr<CredentialsProvider> provider_;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<boost::asio::thread_pool> own_blocking_pool_;
  boost::asio::any_io_executor blocking_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::shared_ptr<CredentialsHolder> holder_ = std::make_shared<CredentialsHolder>();
  // Handles of the background tasks in start order; taken out (left empty) by the first close.
  mutable std::mutex tasks_mutex_;
  std::optional<std::vector<base::JoinHandle<void>>> tasks_;
  std::shared_ptr<DnsCache> dns_cache_;
  std::shared_ptr<HeadBucketCache> head_bucket_cache_;
  bool own_provider_ = false;
};

QozResult<std::shared_ptr<QozSdkClient>> build_qoz_sdk_client(QozClientOptions options);
// The same, with the DNS cache looking hosts up through `resolver` (tests).
QozResult<std::shared_ptr<QozSdkClient>> build_qoz_sdk_client_with(
    QozClientOptions options, std::shared_ptr<HostResolver> resolver);

// The proxy URL of the settings, or nullopt for none. Fails with the host parser's errors, or with
// "build http proxy error" when the HTTP client would refuse the URL.
QozResult<std::optional<http::ProxyConfig>> proxy_from_config(const QozClientConfig& config);

}  // namespace qoz::sdk
