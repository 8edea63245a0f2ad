// Credentials of a directory-service client and the shared OAuth token state with its refresh
// procedure and background worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/atomic_shared_ptr.hpp"
#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"
#include "http/http_client.hpp"
#include "sdk/jov/error.hpp"
#include "sdk/jov/types.hpp"

namespace qoz::jov {

struct TokenData {
  std::string access_token;  // empty before the first refresh
  std::string refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<base::SteadyTime> expires_at;
};

inline constexpr std::size_t kOAuthBodyLimit = 1048576;

// What the refresh worker and every refresh share. The worker holds this, never the OAuthState, so
// releasing the last client stops it.
struct OAuthCore {
  std::chrono::nanoseconds refresh_margin = std::chrono::seconds(120);
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(30);
  base::AtomicSharedPtr<const TokenData> token;
  base::Notify stop_signal;
  std::atomic<bool> stopped{false};
};

class OAuthState {
 public:
  explicit OAuthState(TokenData first);
  // Release: marks the state stopped, wakes every waiter and cancels the worker.
  ~OAuthState();
  OAuthState(const OAuthState&) = delete;
  OAuthState& operator=(const OAuthState&) = delete;

  const std::shared_ptr<OAuthCore>& core() const noexcept { return core_; }

  // Starts the refresh worker on `executor` at most once per state.
  std::expected<void, JovSdkError> ensure_refresh_worker(std::shared_ptr<http::HttpClient> client,
                                                         std::string endpoint,
                                                         const boost::asio::any_io_executor& executor);
  bool worker_started() const noexcept { return worker_started_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<OAuthCore> core_;
  std::mutex worker_mutex_;
  std::optional<base::JoinHandle<void>> worker_;
  std::atomic<bool> worker_started_{false};
};

struct NoCredentials {};
struct AccessKeyCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> security_token;
};
struct OAuthCredentials {
  std::shared_ptr<OAuthState> state;
};

using JovCredentials = std::variant<NoCredentials, AccessKeyCredentials, OAuthCredentials>;

std::expected<JovCredentials, JovSdkError> new_oauth_credentials(std::string access_token,
                                                                 std::string refresh_token);

TokenData load_oauth_token(const OAuthCore& core);

// Removes every trailing "/".
std::string_view strip_trailing_slashes(std::string_view endpoint) noexcept;

// One exchange with the token endpoint; the new token is in place when it succeeds.
boost::asio::awaitable<std::expected<void, JovSdkError>> refresh_oauth_token(std::shared_ptr<OAuthCore> core,
                                                                             std::shared_ptr<http::HttpClient> client,
                                                                             std::string endpoint);

// Keeps the token fresh until the state is released. The first wait is computed from `first`, the
// token held when the worker was started; every later one from the token then current.
boost::asio::awaitable<void> oauth_refresh_worker(std::shared_ptr<const TokenData> first, std::string endpoint,
                                                  std::shared_ptr<OAuthCore> core,
                                                  std::shared_ptr<http::HttpClient> client);

// Refreshes inline only when no access token is held yet.
boost::asio::awaitable<std::expected<void, JovSdkError>> ensure_oauth_token(std::shared_ptr<OAuthCore> core,
                                                                            std::shared_ptr<http::HttpClient> client,
                                                                            std::string endpoint);

std::expected<void, JovSdkError> apply_bearer_header(const OAuthCore& core, HeaderMap& headers);

}  // namespace qoz::jov
