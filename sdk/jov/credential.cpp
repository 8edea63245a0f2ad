#include "sdk/jov/credential.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/log.hpp"
#include "base/race.hpp"
#include "base/text.hpp"
#include "sdk/records/jov_error.hpp"
#include "sdk/web_url/web_url.hpp"

namespace qoz::jov {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "qv_jov_sdk::credential";
constexpr auto kNoExpiryWait = std::chrono::seconds(5);
constexpr auto kShortestWait = std::chrono::seconds(1);

JovSdkError stopped_error() { return JovSdkError::client("oauth: stopped"); }

// Token lifetimes come from the service as whole seconds of any size; one too long for the clock
// (centuries) is held at the longest wait the clock can express, which is "never" for a mount.
std::chrono::nanoseconds lifetime_of(std::uint64_t expires_in) noexcept {
  constexpr auto kLongestSeconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  if (expires_in > kLongestSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(expires_in));
}

// `lifetime` less the refresh margin, saturating: never below zero, never past the longest wait.
std::chrono::nanoseconds before_margin(std::chrono::nanoseconds lifetime, std::chrono::nanoseconds margin) noexcept {
  constexpr auto kZero = std::chrono::nanoseconds(0);
  if (margin >= kZero) return lifetime > margin ? lifetime - margin : kZero;
  return lifetime > std::chrono::nanoseconds::max() + margin ? std::chrono::nanoseconds::max() : lifetime - margin;
}

// `now + wait`, held at the clock's last instant when the sum would pass it.
base::SteadyTime deadline_after(base::SteadyTime now, std::chrono::nanoseconds wait) noexcept {
  if (now > base::SteadyTime::max() - wait) return base::SteadyTime::max();
  return now + wait;
}

// The token endpoint's URL, written as the requests' URLs are (the same reading of the endpoint:
// canonical host, path encoded by the URL rules); an endpoint that reading refuses is left as
// written, for the HTTP client to refuse in its own words.
std::string token_url(std::string_view endpoint) {
  std::string text(strip_trailing_slashes(endpoint));
  text += "/v2/oauth/token";
  auto authority = sdk::read_web_url_authority(text);
  if (!authority || authority->host.empty()) return text;
  return sdk::web_url_text(*authority);
}
}  // namespace

OAuthState::OAuthState(TokenData first) : core_(std::make_shared<OAuthCore>()) {
  core_->token.store(std::make_shared<const TokenData>(std::move(first)));
}

OAuthState::~OAuthState() {
  core_->stopped.store(true, std::memory_order_release);
  core_->stop_signal.notify_all();
  std::lock_guard lock(worker_mutex_);
  if (worker_) worker_->abort();
}

std::expected<void, JovSdkError> OAuthState::ensure_refresh_worker(std::shared_ptr<http::HttpClient> client,
                                                                   std::string endpoint,
                                                                   const asio::any_io_executor& executor) {
  if (worker_started()) return {};
  std::lock_guard lock(worker_mutex_);
  if (worker_started() || worker_) return {};
  if (!executor) return std::unexpected(JovSdkError::client("oauth: requests require an active asynchronous runtime"));
  worker_ = base::spawn(executor, oauth_refresh_worker(core_->token.load(), std::move(endpoint), core_, std::move(client)));
  worker_started_.store(true, std::memory_order_release);
  return {};
}

std::expected<JovCredentials, JovSdkError> new_oauth_credentials(std::string access_token,
                                                                 std::string refresh_token) {
  if (refresh_token.empty()) return std::unexpected(JovSdkError::client("oauth: refresh_token must not be empty"));
  TokenData first;
  first.access_token = std::move(access_token);
  first.refresh_token = std::move(refresh_token);
  first.token_type = "Bearer";
  return OAuthCredentials{std::make_shared<OAuthState>(std::move(first))};
}

TokenData load_oauth_token(const OAuthCore& core) { return *core.token.load(); }

std::string_view strip_trailing_slashes(std::string_view endpoint) noexcept {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return endpoint;
}

asio::awaitable<std::expected<void, JovSdkError>> refresh_oauth_token(std::shared_ptr<OAuthCore> core,
                                                                      std::shared_ptr<http::HttpClient> client,
                                                                      std::string endpoint) {
  if (core->stopped.load(std::memory_order_acquire)) co_return std::unexpected(stopped_error());
  const std::shared_ptr<const TokenData> snapshot = core->token.load();

  std::string body = R"({"grant_type":"refresh_token","refresh_token":)";
  body += boost::json::serialize(boost::json::string(snapshot->refresh_token));
  body += '}';

  http::Request request;
  request.method = http::Method::post;
  request.url = token_url(endpoint);
  request.headers.push_back({"content-type", "application/json"});
  request.headers.push_back({"Content-Length", std::to_string(body.size())});
  std::vector<http::Chunk> chunks;
  chunks.push_back(http::Chunk::from_string(std::move(body)));
  request.body = http::make_chunks_source(std::move(chunks));

  // A send that wins its race delivers its answer even when the stop came in the same instant; the
  // stop is met at the next race or at the next refresh.
  auto sent = co_await base::race(client->send(std::move(request)), core->stop_signal.notified());
  if (sent.index() == 1) co_return std::unexpected(stopped_error());
  auto& response_result = std::get<0>(sent);
  if (!response_result) co_return std::unexpected(JovSdkError(transport_error_from(response_result.error())));
  http::Response response = std::move(*response_result);

  if (const auto declared = response.body.announced_length(); declared && *declared > kOAuthBodyLimit) {
    co_return std::unexpected(JovSdkError::invalid_response(fmt::format(
        "oauth response body too large: {} bytes, max allowed: {} bytes", *declared, kOAuthBodyLimit)));
  }
  std::string answer;
  for (;;) {
    auto next = co_await base::race(response.body.next_chunk(), core->stop_signal.notified());
    if (next.index() == 1) co_return std::unexpected(stopped_error());
    auto& chunk = std::get<0>(next);
    if (!chunk) co_return std::unexpected(JovSdkError(transport_error_from(chunk.error())));
    if (!*chunk) break;
    const std::string_view piece = (*chunk)->as_string_view();
    if (piece.size() > kOAuthBodyLimit - answer.size()) {
      co_return std::unexpected(JovSdkError::invalid_response(
          fmt::format("oauth response body exceeds max allowed size: {} bytes", kOAuthBodyLimit)));
    }
    answer.append(piece);
  }

  if (response.status >= 400) {
    co_return std::unexpected(JovSdkError::client(
        fmt::format("oauth: refresh failed (status={}): {}", response.status, truncate_body_text(answer))));
  }
  auto decoded = sdk::records::jov::deserialize_token_response(answer);
  if (!decoded) co_return std::unexpected(JovSdkError::json(decoded.error().to_string()));

  auto fresh = std::make_shared<TokenData>();
  fresh->access_token = std::move(decoded->access_token);
  fresh->refresh_token = std::move(decoded->refresh_token);
  fresh->token_type = decoded->token_type ? std::move(decoded->token_type) : std::optional<std::string>("Bearer");
  fresh->expires_in = decoded->expires_in;
  if (decoded->expires_in) {
    const base::SteadyTime now = base::steady_now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(base::SteadyTime::max() - now).count();
    if (*decoded->expires_in <= static_cast<std::uint64_t>(room)) {
      fresh->expires_at = now + std::chrono::seconds(static_cast<std::int64_t>(*decoded->expires_in));
    }
  }
  core->token.store(std::move(fresh));
  QLOG(debug, kTarget, "oauth token refreshed");
  co_return std::expected<void, JovSdkError>{};
}

// The first wait comes from `first` so that it does not depend on whether a request's own token
// fetch ran before the worker's first turn.
asio::awaitable<void> oauth_refresh_worker(std::shared_ptr<const TokenData> first, std::string endpoint,
                                           std::shared_ptr<OAuthCore> core, std::shared_ptr<http::HttpClient> client) {
  while (!core->stopped.load(std::memory_order_acquire)) {
    const std::shared_ptr<const TokenData> token = first ? std::exchange(first, nullptr) : core->token.load();
    const base::SteadyTime now = base::steady_now();
    std::chrono::nanoseconds wait = kNoExpiryWait;
    if (token->expires_at) {
      const std::chrono::nanoseconds left = *token->expires_at > now ? *token->expires_at - now : std::chrono::nanoseconds(0);
      wait = before_margin(left, core->refresh_margin);
    } else if (token->expires_in) {
      wait = before_margin(lifetime_of(*token->expires_in), core->refresh_margin);
    }
    if (wait <= kShortestWait) wait = kShortestWait;

    co_await (base::sleep_until(deadline_after(now, wait)) || core->stop_signal.notified());
    if (core->stopped.load(std::memory_order_acquire)) break;

    auto refreshed = co_await refresh_oauth_token(core, client, endpoint);
    if (refreshed) continue;
    if (core->stopped.load(std::memory_order_acquire)) break;
    QLOG(warn, kTarget, "oauth token refresh failed", base::log::kv("error", refreshed.error().display()));
    co_await (base::sleep_for(core->retry_delay) || core->stop_signal.notified());
  }
  QLOG(debug, kTarget, "oauth refresh worker stopped");
}

asio::awaitable<std::expected<void, JovSdkError>> ensure_oauth_token(std::shared_ptr<OAuthCore> core,
                                                                     std::shared_ptr<http::HttpClient> client,
                                                                     std::string endpoint) {
  if (!core->token.load()->access_token.empty()) co_return std::expected<void, JovSdkError>{};
  co_return co_await refresh_oauth_token(std::move(core), std::move(client), std::move(endpoint));
}

std::expected<void, JovSdkError> apply_bearer_header(const OAuthCore& core, HeaderMap& headers) {
  const std::shared_ptr<const TokenData> token = core.token.load();
  if (token->access_token.empty()) {
    return std::unexpected(
        JovSdkError::client("oauth: access_token is empty; refresh is required before sending requests"));
  }
  std::string value = fmt::format("{} {}", token->token_type.value_or("Bearer"), token->access_token);
  if (!base::is_header_value(value)) {
    return std::unexpected(JovSdkError::client("oauth: invalid bearer token header: failed to parse header value"));
  }
  headers.set("authorization", std::move(value));
  return {};
}

}  // namespace qoz::jov
