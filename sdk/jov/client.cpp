#include "sdk/jov/client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "sdk/jov/auth.hpp"
#include "sdk/jov/dns.hpp"
#include "sdk/jov/retry.hpp"
#include "base/text.hpp"
#include "sdk/jov/throttled_body.hpp"
#include "sdk/web_url/web_url.hpp"

namespace qoz::jov {

namespace asio = boost::asio;
using base::log::kv;

namespace {

constexpr std::string_view kTarget = "qv_jov_sdk::client";
constexpr std::string_view kServiceWord = "qoz";
constexpr std::string_view kHeaderValueError = "failed to parse header value";

// Looks hosts up on the pool for blocking work; `pool_owner`, when the pool is the client's own,
// keeps it alive as long as the HTTP client may ask.
class JovDnsResolver final : public http::Resolver {
 public:
  JovDnsResolver(asio::any_io_executor blocking, std::shared_ptr<void> pool_owner)
      : blocking_(std::move(blocking)), pool_owner_(std::move(pool_owner)) {}

  asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve(
      std::string host) override {
    auto addrs = co_await resolve_host_addrs(std::move(host), blocking_);
    if (!addrs) co_return std::unexpected(std::move(addrs.error()));
    std::vector<asio::ip::tcp::endpoint> out;
    out.reserve(addrs->size());
    for (const auto& a : *addrs) out.emplace_back(a, 0);
    co_return out;
  }

 private:
  asio::any_io_executor blocking_;
  std::shared_ptr<void> pool_owner_;
};

// The length an attempt declares: the request's own, else the byte count of a body sent as one
// fixed piece (raw bytes, or a buffer that is neither throttled nor checksummed), so that such a
// body goes out framed by its length rather than chunked. Wrapped and streamed bodies declare
// nothing of their own.
std::optional<std::uint64_t> declared_length(const JovRequest& request) {
  if (request.content_length) return request.content_length;
  if (const auto* raw = std::get_if<RawBody>(&request.body)) {
    if (raw->bytes) return raw->bytes->size();
    return std::nullopt;
  }
  if (const auto* bytes = std::get_if<BytesBody>(&request.body)) {
    if (!request.crc_cell && !request.rate_limiter) return bytes->data.bytes.size();
  }
  return std::nullopt;
}

std::int64_t millis_since(base::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::steady_now() - start).count();
}

// Request id for the completed-request log line.
std::string log_request_id(const http::Response& response) {
  for (std::string_view name : {"x-jov-request-id", "x-request-id"}) {
    if (auto value = response.header(name)) return base::is_header_text(*value) ? std::string(*value) : "-";
  }
  return "-";
}

struct ParsedUrl {
  std::string text;
  std::string host_header;
};

std::expected<ParsedUrl, std::string> parse_request_url(std::string_view endpoint, std::string_view path,
                                                        const std::optional<QueryList>& query) {
  std::string text(strip_trailing_slashes(endpoint));
  text += encode_request_path(path);
  // The scheme, host and port as the URL standard reads them, with its reasons for a refusal; the
  // host in its canonical form (a mapped international name, lower case, dotted-decimal IPv4,
  // compressed IPv6) is what the Host header, the signature and the log carry.
  auto authority = sdk::read_web_url_authority(text);
  if (!authority) return std::unexpected(std::string(authority.error()));
  // A URL the rules take without a host ("file:///x", "urn:x") goes on with an empty Host; the
  // HTTP client refuses it in its own words.
  ParsedUrl out;
  out.host_header = authority->host;
  if (authority->port) out.host_header += fmt::format(":{}", *authority->port);
  // The user, path and query as the same rules write them: "\" in the path is "/", and what they
  // encode is percent-encoded.
  out.text = sdk::web_url_text(*authority);
  if (query) {
    // A given list makes a query, even an empty one ("...?"); its pairs follow any query text
    // already there, joined by "&".
    if (out.text.find('?') == std::string::npos) out.text += '?';
    const std::string encoded = form_urlencode(*query);
    if (!encoded.empty()) {
      if (!out.text.ends_with('?')) out.text += '&';
      out.text += encoded;
    }
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<http::BodySource>, std::string>> build_attempt_body(
    const JovClient& client, const JovRequest& request) {
  const auto limit = request.content_length;
  const auto& cell = request.crc_cell;
  const auto& limiter = request.rate_limiter;
  if (const auto* bytes = std::get_if<BytesBody>(&request.body)) {
    http::Chunk data = bytes->data;
    if (limit && *limit < data.bytes.size()) data.bytes = data.bytes.first(static_cast<std::size_t>(*limit));
    if (cell) co_return std::make_unique<ThrottledBody>(buffer_crc_stream(std::move(data), *cell), limiter);
    std::vector<http::Chunk> one;
    one.push_back(std::move(data));
    if (limiter) co_return std::make_unique<ThrottledBody>(http::make_chunks_source(std::move(one)), limiter);
    co_return http::make_chunks_source(std::move(one));
  }
  if (const auto* chunks = std::get_if<ChunksBody>(&request.body)) {
    std::vector<http::Chunk> parts;
    std::uint64_t left = limit.value_or(std::numeric_limits<std::uint64_t>::max());
    for (const auto& chunk : chunks->chunks) {
      if (left == 0) break;
      http::Chunk part = chunk;
      if (part.bytes.size() > left) part.bytes = part.bytes.first(static_cast<std::size_t>(left));
      left -= part.bytes.size();
      parts.push_back(std::move(part));
    }
    co_return std::make_unique<ThrottledBody>(http::make_chunks_source(std::move(parts)), limiter, cell);
  }
  if (const auto* file = std::get_if<FileBody>(&request.body)) {
    auto source = co_await open_file_body(file->path, limit, client.config().async_file_body, client.blocking_executor());
    if (!source) co_return std::unexpected(std::move(source.error()));
    co_return std::make_unique<ThrottledBody>(std::move(*source), limiter, cell);
  }
  if (const auto* raw = std::get_if<RawBody>(&request.body)) {
    if (!raw->bytes) co_return std::unique_ptr<http::BodySource>{};
    std::string copy = *raw->bytes;
    if (limit && *limit < copy.size()) copy.resize(static_cast<std::size_t>(*limit));
    std::vector<http::Chunk> one;
    one.push_back(http::Chunk::from_string(std::move(copy)));
    co_return http::make_chunks_source(std::move(one));
  }
  co_return std::unique_ptr<http::BodySource>{};
}

namespace {

asio::awaitable<std::expected<http::Response, JovSdkError>> send_stream_once(const JovClient& client,
                                                                             JovRequest request) {
  const std::string method(http::method_name(request.method));
  const base::SteadyTime start = base::steady_now();
  if (request.crc_cell) request.crc_cell->store(0);
  auto& stream = std::get<StreamBody>(request.body);
  std::unique_ptr<http::BodySource> source = std::move(stream.source);
  if (request.content_length) source = limit_source(std::move(source), *request.content_length);
  source = std::make_unique<ThrottledBody>(std::move(source), request.rate_limiter, request.crc_cell);
  auto result = co_await execute_attempt(client, request.method, request.path, std::move(request.headers),
                                         request.query, request.content_type, request.content_length,
                                         std::move(source), request.fresh_connection, request.read_by_sender);
  const std::int64_t cost = millis_since(start);
  if (result) {
    QLOG(info, kTarget, "request completed", kv("method", method), kv("path", request.path),
         kv("status", result->status), kv("request_id", log_request_id(*result)), kv("cost_ms", cost));
  } else {
    QLOG(warn, kTarget, "request failed", kv("method", method), kv("path", request.path),
         kv("error", error_chain_text(result.error())), kv("cost_ms", cost));
  }
  co_return result;
}

}  // namespace

JovClientOptions JovClientOptions::make(JovCredentials credentials, asio::any_io_executor executor) {
  JovClientOptions options;
  options.credentials = std::move(credentials);
  options.executor = std::move(executor);
  return options;
}

JovClient::Inner::~Inner() {
  if (own_pool) own_pool->join();
}

std::expected<std::shared_ptr<http::HttpClient>, JovSdkError> build_http_client(const JovConfig& config,
                                                                                const asio::any_io_executor& executor,
                                                                                const asio::any_io_executor& blocking,
                                                                                std::shared_ptr<void> pool_owner) {
  http::ClientConfig http_config;
  http_config.user_agent = config.user_agent;
  http_config.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout);
  http_config.request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.request_timeout);
  http_config.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.pool_idle_timeout);
  http_config.max_idle_per_host = static_cast<std::size_t>(config.pool_max_idle_per_host);
  http_config.proxy.reset();
  http_config.verify_certificates = config.verify_tls;
  http_config.resolver = std::make_shared<JovDnsResolver>(blocking, std::move(pool_owner));
  auto built = http::HttpClient::create(executor, std::move(http_config));
  if (!built) return std::unexpected(JovSdkError::client(fmt::format("failed to build http client: {}", built.error().message)));
  // The HTTP layer takes DEL (0x7F) in a header value; a User-Agent must not carry it either.
  if (!base::is_header_value(config.user_agent)) {
    return std::unexpected(JovSdkError::client("failed to build http client: invalid User-Agent header value"));
  }
  return std::move(*built);
}

std::expected<JovClient, JovSdkError> JovClient::create(JovClientOptions options) {
  auto inner = std::make_shared<Inner>();
  inner->config = build_user_agent(std::move(options.config));
  inner->executor = options.executor;
  if (options.blocking_executor) {
    inner->blocking = std::move(options.blocking_executor);
  } else {
    inner->own_pool = std::make_shared<asio::thread_pool>(2);
    inner->blocking = inner->own_pool->get_executor();
  }
  if (options.shared_client) {
    inner->http = std::move(options.shared_client);
  } else {
    auto built = build_http_client(inner->config, options.executor, inner->blocking, inner->own_pool);
    if (!built) return std::unexpected(std::move(built.error()));
    inner->http = std::move(*built);
  }
  inner->credentials.store(std::make_shared<const JovCredentials>(std::move(options.credentials)));
  return JovClient(std::move(inner));
}

void JovClient::update_credentials(JovCredentials credentials) const {
  inner_->credentials.store(std::make_shared<const JovCredentials>(std::move(credentials)));
}

std::expected<void, JovSdkError> check_copy_file_status(std::string_view status) {
  const std::string_view trimmed = base::trim_unicode_space(status);
  if (base::iequals_ascii(trimmed, "success")) return {};
  return std::unexpected(
      JovSdkError::invalid_response(fmt::format("copy_file response status is not Success: {}", trimmed)));
}

std::expected<void, std::string> apply_if_match_header(HeaderMap& headers, bool forbid_overwrite,
                                                       const std::optional<std::string>& if_match) {
  if (forbid_overwrite && if_match) return std::unexpected("if_match cannot be used with forbid_overwrite");
  if (forbid_overwrite) headers.set("if-none-match", "*");
  if (if_match) {
    if (!base::is_header_value(*if_match)) return std::unexpected(fmt::format("invalid if-match header: {}", kHeaderValueError));
    headers.set("if-match", *if_match);
  }
  return {};
}

std::string form_urlencode(const QueryList& query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (char ch : text) {
      const auto b = static_cast<unsigned char>(ch);
      const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' ||
                        b == '-' || b == '.' || b == '_';
      if (keep) {
        out += ch;
      } else if (b == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::string path_piece(std::string_view piece) { return jov_uri_encode(piece, false); }

std::string encode_request_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kEncoded = " \"<>`{}^";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F || kEncoded.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string decode_request_path(std::string_view path) { return base::percent_decode(path); }

ResponseHeaders response_headers(const http::Response& response) {
  ResponseHeaders out;
  out.reserve(response.headers.size());
  for (const auto& h : response.headers) out.emplace_back(h.name, h.value);
  return out;
}

asio::awaitable<std::expected<http::Response, JovSdkError>> execute_attempt(
    const JovClient& client, http::Method method, std::string_view path, HeaderMap headers,
    const std::optional<QueryList>& query, const std::optional<std::string>& content_type,
    std::optional<std::uint64_t> content_length, std::unique_ptr<http::BodySource> body,
    bool fresh_connection, bool read_by_sender) {
  const JovConfig& config = client.config();
  auto url = parse_request_url(config.endpoint, path, query);
  if (!url) co_return std::unexpected(JovSdkError::client(fmt::format("invalid url: {}", url.error())));
  const std::string x_date = base::format_signing_time(base::system_now());

  if (content_type) {
    if (!base::is_header_value(*content_type)) {
      co_return std::unexpected(JovSdkError::client(fmt::format("invalid content-type: {}", kHeaderValueError)));
    }
    headers.set("content-type", *content_type);
  } else if (body) {
    headers.set("content-type", "application/json");
  }
  if (content_length) headers.set("content-length", std::to_string(*content_length));
  headers.set("x-date", x_date);
  if (!base::is_header_value(url->host_header)) {
    co_return std::unexpected(JovSdkError::client(fmt::format("invalid host: {}", kHeaderValueError)));
  }
  headers.set("host", url->host_header);

  if (config.sign_requests) {
    const std::shared_ptr<const JovCredentials> credentials = client.credentials();
    if (const auto* ak = std::get_if<AccessKeyCredentials>(credentials.get())) {
      if (ak->security_token) {
        if (!base::is_header_value(*ak->security_token)) {
          co_return std::unexpected(JovSdkError::client(fmt::format("invalid security token: {}", kHeaderValueError)));
        }
        headers.set("x-security-token", *ak->security_token);
      }
      HeaderPairs pairs;
      for (const auto& [name, value] : headers.entries()) {
        pairs.emplace_back(base::ascii_lower(name), base::is_header_text(value) ? value : std::string());
      }
      // The signature covers the path before its pieces were encoded; the canonical form encodes
      // it once, so the service, which decodes what it receives once, computes the same text.
      std::string authorization = sign_jov_request(http::method_name(method), url->text, decode_request_path(path),
                                                   x_date, pairs, unsigned_payload_hash(), ak->access_key_id,
                                                   ak->secret_access_key, config.region, kServiceWord);
      if (!base::is_header_value(authorization)) {
        co_return std::unexpected(JovSdkError::client(fmt::format("invalid authorization: {}", kHeaderValueError)));
      }
      headers.set("authorization", std::move(authorization));
    } else if (const auto* oauth = std::get_if<OAuthCredentials>(credentials.get())) {
      const std::string endpoint(strip_trailing_slashes(config.endpoint));
      // The refresh worker outlives this request: it goes to the client's executor, not to the
      // caller's (which may be a loop that only lives for one step).
      asio::any_io_executor executor = client.executor();
      if (!executor) executor = co_await asio::this_coro::executor;
      if (auto started = oauth->state->ensure_refresh_worker(client.http_client(), endpoint, executor); !started) {
        co_return std::unexpected(std::move(started.error()));
      }
      const std::shared_ptr<OAuthCore> core = oauth->state->core();
      if (auto ready = co_await ensure_oauth_token(core, client.http_client(), endpoint); !ready) {
        co_return std::unexpected(std::move(ready.error()));
      }
      if (auto bearer = apply_bearer_header(*core, headers); !bearer) co_return std::unexpected(std::move(bearer.error()));
    }
  }

  QLOG(debug, kTarget, "executing JOV request", kv("method", http::method_name(method)), kv("url", url->text));

  http::Request request;
  request.method = method;
  request.url = std::move(url->text);
  request.headers.reserve(headers.entries().size());
  for (const auto& [name, value] : headers.entries()) request.headers.push_back({name, value});
  request.body = std::move(body);
  request.fresh_connection = fresh_connection;
  request.read_by_sender = read_by_sender;
  auto response = co_await client.http_client()->send(std::move(request));
  if (!response) co_return std::unexpected(JovSdkError(transport_error_from(response.error())));
  co_return std::move(*response);
}

asio::awaitable<std::expected<http::Response, JovSdkError>> send_with_retry(const JovClient& client,
                                                                            JovRequest request) {
  if (std::holds_alternative<StreamBody>(request.body)) co_return co_await send_stream_once(client, std::move(request));

  const std::string method(http::method_name(request.method));
  const JovRetryConfig& retry = client.config().retry;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      const auto delay = retry_delay(retry, attempt - 1);
      QLOG(warn, kTarget, "retrying JOV request", kv("attempt", attempt),
           kv("delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()),
           kv("path", request.path));
      co_await base::sleep_for(delay);
    }
    if (request.crc_cell) request.crc_cell->store(0);

    auto body = co_await build_attempt_body(client, request);
    if (!body) {
      JovSdkError error = JovSdkError::client(fmt::format("failed to prepare body: {}", body.error()));
      if (attempt < retry.max_retries) {
        QLOG(warn, kTarget, "body preparation failed, will retry", kv("method", method), kv("attempt", attempt),
             kv("error", error.display()), kv("path", request.path));
        continue;
      }
      QLOG(warn, kTarget, "body preparation failed", kv("method", method), kv("path", request.path),
           kv("error", error.display()), kv("attempt", attempt));
      co_return std::unexpected(std::move(error));
    }

    HeaderMap headers = request.headers;
    if (attempt > 0) headers.set("x-sdk-retry-count", fmt::format("attempt={}; max={}", attempt, retry.max_retries));

    const base::SteadyTime start = base::steady_now();
    auto result = co_await execute_attempt(client, request.method, request.path, std::move(headers), request.query,
                                           request.content_type, declared_length(request), std::move(*body),
                                           request.fresh_connection, request.read_by_sender);
    const std::int64_t cost = millis_since(start);
    if (result) {
      QLOG(info, kTarget, "request completed", kv("method", method), kv("path", request.path),
           kv("status", result->status), kv("request_id", log_request_id(*result)), kv("attempt", attempt),
           kv("cost_ms", cost));
      co_return result;
    }
    if (is_retryable_jov_error(result.error()) && attempt < retry.max_retries) {
      QLOG(warn, kTarget, "request failed, will retry", kv("method", method), kv("attempt", attempt),
           kv("error", error_chain_text(result.error())), kv("path", request.path), kv("cost_ms", cost));
      continue;
    }
    QLOG(warn, kTarget, "request failed", kv("method", method), kv("path", request.path),
         kv("error", error_chain_text(result.error())), kv("attempt", attempt), kv("cost_ms", cost));
    co_return result;
  }
}

asio::awaitable<std::expected<std::string, JovSdkError>> read_jov_response_body(http::Response response) {
  if (const auto declared = response.body.announced_length(); declared && *declared > kMaxResponseBody) {
    co_return std::unexpected(JovSdkError::invalid_response(fmt::format(
        "response body too large: {} bytes, max allowed: {} bytes", *declared, kMaxResponseBody)));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response.body.next_chunk();
    if (!chunk) co_return std::unexpected(JovSdkError(transport_error_from(chunk.error())));
    if (!*chunk) break;
    const std::string_view piece = (*chunk)->as_string_view();
    if (piece.size() > kMaxResponseBody - body.size()) {
      co_return std::unexpected(JovSdkError::invalid_response(
          fmt::format("response body exceeds max allowed size: {} bytes", kMaxResponseBody)));
    }
    body.append(piece);
  }
  co_return body;
}

asio::awaitable<std::expected<http::Response, JovSdkError>> send_for_streaming(const JovClient& client,
                                                                               http::Method method, std::string path,
                                                                               std::optional<QueryList> query,
                                                                               HeaderMap headers) {
  JovRequest request;
  request.method = method;
  request.path = std::move(path);
  request.query = std::move(query);
  request.headers = std::move(headers);
  // A GET's body goes to the caller as a stream; any other answer here has none.
  request.read_by_sender = method != http::Method::get;
  auto response = co_await send_with_retry(client, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status < 400) co_return std::move(*response);
  const auto status = static_cast<std::uint16_t>(response->status);
  ResponseHeaders headers_copy = response_headers(*response);
  auto body = co_await read_jov_response_body(std::move(*response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto parsed = parse_jov_error_response(status, headers_copy, *body);
  co_return std::unexpected(std::move(parsed.error()));
}

asio::awaitable<std::expected<JsonAnswer, JovSdkError>> request_json_answer(const JovClient& client, JovRequest request,
                                                                            bool log_body) {
  const std::string path = request.path;
  request.read_by_sender = true;
  auto response = co_await send_with_retry(client, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  JsonAnswer answer;
  answer.status = static_cast<std::uint16_t>(response->status);
  answer.headers = response_headers(*response);
  auto body = co_await read_jov_response_body(std::move(*response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  answer.body = std::move(*body);
  if (auto ok = parse_jov_error_response(answer.status, answer.headers, answer.body); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (answer.body.empty()) co_return std::unexpected(JovSdkError::invalid_response("empty response body"));
  if (log_body) {
    QLOG(debug, kTarget, "response body", kv("path", path), kv("body_len", answer.body.size()),
         kv("body", truncate_body_text(answer.body)));
  }
  co_return answer;
}

}  // namespace qoz::jov
