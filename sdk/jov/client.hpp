// The directory-service client: construction over the shared HTTP client, one authenticated
// attempt, the request loop with retries and back-off, and the reading of answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/atomic_shared_ptr.hpp"
#include "http/http_client.hpp"
#include "sdk/jov/config.hpp"
#include "sdk/jov/credential.hpp"
#include "sdk/jov/error.hpp"
#include "sdk/jov/rate_limiter.hpp"
#include "sdk/jov/request_records.hpp"
#include "sdk/jov/types.hpp"

namespace qoz::jov {

inline constexpr std::uint64_t kMaxResponseBody = 52428800;

struct JovClientOptions {
  JovConfig config;
  JovCredentials credentials;
  // Runs the HTTP transfers; required.
  boost::asio::any_io_executor executor;
  // Runs host lookups and file-system steps of upload bodies; a small pool of the client's own
  // when absent.
  boost::asio::any_io_executor blocking_executor;
  std::shared_ptr<http::HttpClient> shared_client;

  static JovClientOptions make(JovCredentials credentials, boost::asio::any_io_executor executor);
};

class JovClient {
 public:
  static std::expected<JovClient, JovSdkError> create(JovClientOptions options);

  const JovConfig& config() const noexcept { return inner_->config; }
  const std::shared_ptr<http::HttpClient>& http_client() const noexcept { return inner_->http; }
  const boost::asio::any_io_executor& blocking_executor() const noexcept { return inner_->blocking; }
  // The executor the client was built with (its background work runs there), if any.
  const boost::asio::any_io_executor& executor() const noexcept { return inner_->executor; }
  std::shared_ptr<const JovCredentials> credentials() const { return inner_->credentials.load(); }
  // Later attempts of every copy of this client use the new credentials.
  void update_credentials(JovCredentials credentials) const;

 private:
  struct Inner {
    JovConfig config;
    std::shared_ptr<http::HttpClient> http;
    base::AtomicSharedPtr<const JovCredentials> credentials;
    std::shared_ptr<boost::asio::thread_pool> own_pool;
    boost::asio::any_io_executor executor;
    boost::asio::any_io_executor blocking;
    ~Inner();
  };
  explicit JovClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// `blocking` runs the host lookups; `pool_owner`, when given, keeps that pool alive as long as the
// HTTP client.
std::expected<std::shared_ptr<http::HttpClient>, JovSdkError> build_http_client(
    const JovConfig& config, const boost::asio::any_io_executor& executor,
    const boost::asio::any_io_executor& blocking, std::shared_ptr<void> pool_owner = nullptr);

std::expected<void, JovSdkError> check_copy_file_status(std::string_view status);

// Adds If-None-Match or If-Match; the error is a text the caller turns into a Client error.
std::expected<void, std::string> apply_if_match_header(HeaderMap& headers, bool forbid_overwrite,
                                                       const std::optional<std::string>& if_match);

// application/x-www-form-urlencoded serialisation of one pair list.
std::string form_urlencode(const QueryList& query);
// One instance id, space id or file path written into a request path: every byte but the
// unreserved ones and "/" percent-encoded, so a ":" or "%" of a name never reads as syntax.
std::string path_piece(std::string_view piece);
// The request path as the URL reader writes it: bytes a URL cannot carry as they stand (controls,
// blank, '"', '<', '>', '`', '{', '}', '^' and non-ASCII) percent-encoded, everything else,
// ":" and "%" included, kept. Paths built from path pieces come back unchanged.
std::string encode_request_path(std::string_view path);
// The request path as it is signed: every "%" with two hex digits decoded once and everything else,
// "+" and an action suffix included, as it stands. A path of path pieces gives back the names.
std::string decode_request_path(std::string_view path);

struct JovRequest {
  http::Method method = http::Method::get;
  std::string path;  // pieces already written by path_piece; sent as it stands, signed decoded once
  std::optional<QueryList> query;
  std::optional<std::string> content_type;
  HeaderMap headers;
  JovRequestBody body = RawBody{};
  std::optional<std::uint64_t> content_length;
  std::optional<Crc64Cell> crc_cell;
  std::shared_ptr<JovRateLimiter> rate_limiter;
  // Each attempt goes out on a connection of its own, so that a call that must not take effect
  // twice (rename, copy, completion, ...) is never resent by the HTTP layer after a silent close.
  bool fresh_connection = false;
  // The sender reads the answer whole before it returns (see http::Request::read_by_sender).
  bool read_by_sender = false;
};

ResponseHeaders response_headers(const http::Response& response);

// The body of one attempt of a replayable request, cut to the content length and wrapped for
// throttling and checksumming; the error is the I/O error of a file that cannot be opened.
boost::asio::awaitable<std::expected<std::unique_ptr<http::BodySource>, std::string>> build_attempt_body(
    const JovClient& client, const JovRequest& request);

// One exchange: URL, standard headers, authentication, send. Any status is a response.
boost::asio::awaitable<std::expected<http::Response, JovSdkError>> execute_attempt(
    const JovClient& client, http::Method method, std::string_view path, HeaderMap headers,
    const std::optional<QueryList>& query, const std::optional<std::string>& content_type,
    std::optional<std::uint64_t> content_length, std::unique_ptr<http::BodySource> body,
    bool fresh_connection = false, bool read_by_sender = false);

boost::asio::awaitable<std::expected<http::Response, JovSdkError>> send_with_retry(const JovClient& client,
                                                                                   JovRequest request);

// The whole body, at most 50 MiB.
boost::asio::awaitable<std::expected<std::string, JovSdkError>> read_jov_response_body(http::Response response);

// The unread answer below 400; the service's error otherwise.
boost::asio::awaitable<std::expected<http::Response, JovSdkError>> send_for_streaming(
    const JovClient& client, http::Method method, std::string path, std::optional<QueryList> query,
    HeaderMap headers);

struct JsonAnswer {
  std::uint16_t status = 0;
  ResponseHeaders headers;
  std::string body;
};

// Sends, reads the whole answer, turns 400 and above into the service's error and refuses an empty
// body. `log_body` writes the answer at debug level.
boost::asio::awaitable<std::expected<JsonAnswer, JovSdkError>> request_json_answer(const JovClient& client,
                                                                                   JovRequest request,
                                                                                   bool log_body);

// The JSON request step: optional compact JSON body, answer decoded by `decode` into T, whose
// response information is filled from the answer.
template <class T, class Decode>
boost::asio::awaitable<std::expected<T, JovSdkError>> request_json(const JovClient& client, http::Method method,
                                                                   std::string path, std::optional<QueryList> query,
                                                                   HeaderMap headers,
                                                                   std::optional<std::string> json_body,
                                                                   Decode decode, bool fresh_connection = false) {
  JovRequest request;
  request.fresh_connection = fresh_connection;
  request.method = method;
  request.path = std::move(path);
  request.query = std::move(query);
  request.headers = std::move(headers);
  request.body = RawBody{std::move(json_body)};
  auto answer = co_await request_json_answer(client, std::move(request), true);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto decoded = decode(std::string_view(answer->body));
  if (!decoded) co_return std::unexpected(JovSdkError::json(decoded.error().to_string()));
  T record = std::move(*decoded);
  record.response_info = response_info_from_headers(answer->status, answer->headers);
  co_return record;
}

}  // namespace qoz::jov
