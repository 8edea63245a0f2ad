#include "sdk/qoz/sender.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "sdk/qoz/auth/signer.hpp"
#include "sdk/qoz/body_reader.hpp"
#include "sdk/qoz/constant.hpp"
#include "sdk/qoz/endpoint.hpp"
#include "sdk/qoz/header_writers.hpp"
#include "sdk/qoz/internal/encoding.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAuthTarget = "qv_qoz_sdk::auth";

bool has_crlf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string mask_canonical_request(std::string_view creq) {
  static constexpr std::string_view kSecret[] = {
      "x-qoz-security-token:", "x-qoz-server-side-encryption-customer-key:",
      "x-qoz-copy-source-server-side-encryption-customer-key:"};
  std::string out;
  out.reserve(creq.size());
  std::size_t pos = 0;
  while (pos <= creq.size()) {
    const std::size_t end = std::min(creq.find('\n', pos), creq.size());
    std::string_view line = creq.substr(pos, end - pos);
    bool masked = false;
    for (auto prefix : kSecret) {
      if (line.starts_with(prefix)) {
        out.append(prefix).append("******");
        masked = true;
        break;
      }
    }
    if (!masked) out.append(line);
    if (end == creq.size()) break;
    out.push_back('\n');
    pos = end + 1;
  }
  return out;
}

asio::awaitable<QozResult<http::Response>> send_signed_request(QozSdkClient& client,
                                                               std::optional<RequestBody> body,
                                                               QozRequest& request,
                                                               QozRequestContext& context) {
  const auto config = client.config();
  auto creds = co_await client.current_credentials();
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  const Credentials& c = **creds;
  const bool anonymous = c.anonymous();

  set_content_type_by_extension(request, config->auto_content_type);
  if (!anonymous && !c.security_token.empty()) {
    request.header.insert_or_assign("x-qoz-security-token", c.security_token);
  }
  const SigningTime time = sign_date_and_scope(config->region, context.fixed_time);
  // The Host of a request for the control endpoint names the control domain its URL goes to.
  std::string host = !context.host_override.empty() ? context.host_override
                     : request.control_endpoint
                         ? build_request_host(*config, request.bucket, config->control_domain, config->is_custom_domain)
                         : request_host(*config, request.bucket);
  request.header.insert_or_assign("Host", std::move(host));
  request.header.insert_or_assign("x-qoz-date", time.date_time);
  if (context.extra_headers) {
    for (const auto& [name, value] : *context.extra_headers) {
      if (request.header.contains(name)) continue;
      if (is_reserved_header_name(unicode_lower(name))) continue;
      request.header.emplace(name, value);
    }
  }
  if (context.extra_query && !context.extra_query->empty()) {
    if (!request.query) request.query.emplace();
    for (const auto& [key, value] : *context.extra_query) request.query->emplace(key, value);
  }

  const CanonicalHeaders ch = canonical_headers(
      request.header, request.meta_headers ? &*request.meta_headers : nullptr, false);
  ParamMap* query = request.query ? &*request.query : nullptr;
  const std::string creq = build_canonical_request(method_name(request.method), request.key, query,
                                                   ch.canonical, ch.signed_headers, kEmptyPayloadSha256);
  QLOG(debug, kAuthTarget, fmt::format("canonical_request: {}", mask_canonical_request(creq)));
  if (!anonymous) {
    const std::string sts = build_string_to_sign(time.date_time, time.scope, creq);
    QLOG(debug, kAuthTarget, fmt::format("string_to_sign: {}", sts));
    const std::string signature = derive_signature(sts, time.date, config->region, c.secret_access_key);
    std::string auth;
    auth.reserve(c.access_key_id.size() + time.scope.size() + ch.signed_headers.size() + signature.size() + 80);
    auth.append(kSigningAlgorithm)
        .append(" Credential=")
        .append(c.access_key_id)
        .append("/")
        .append(time.scope)
        .append(", SignedHeaders=")
        .append(ch.signed_headers)
        .append(", Signature=")
        .append(signature);
    request.header.insert_or_assign("Authorization", std::move(auth));
  }
  request.check_crc64 = config->enable_crc64;

  std::string url = request_url_with_query(request, *config);
  context.request_url = url;
  http::Request out;
  out.method = static_cast<http::Method>(request.method);
  out.url = std::move(url);
  out.fresh_connection = in_fresh_connection_operations(request.operation);
  // Every answer but an object's content is read whole by the operation that sent it; that
  // content goes to the caller as a stream, read later and possibly from other tasks.
  out.read_by_sender = request.operation != "GetObject";

  std::int64_t declared = -1;
  auto build_error = [](std::string text) {
    return client_error_with_cause("build request error", QozErrorCause::other(std::move(text)));
  };
  out.headers.reserve(request.header.size() + (request.meta_headers ? request.meta_headers->size() : 0) + 3);
  auto add = [&](const std::string& name, const std::string& value) -> bool {
    if (has_crlf(name) || has_crlf(value)) return false;
    out.headers.push_back({name, value});
    return true;
  };
  // The metadata headers go first: a name both maps hold (in any letter case) is signed with the
  // header map's value, and a service reading such a repeated header takes the one it got last.
  if (request.meta_headers) {
    for (const auto& [name, value] : *request.meta_headers) {
      if (!add(name, value)) co_return std::unexpected(build_error(fmt::format("invalid header {}", name)));
    }
  }
  for (const auto& [name, value] : request.header) {
    if (!add(name, value)) co_return std::unexpected(build_error(fmt::format("invalid header {}", name)));
    if (name == "Content-Length" || name == "content-length") {
      if (auto v = parse_decimal_i64(value)) declared = *v;
    }
  }
  if (request.attempt > 0) {
    out.headers.push_back({"x-sdk-retry-count", fmt::format("attempt={}; max={}", request.attempt, config->max_retries)});
  }
  if (config->expect_continue_threshold > 0 && declared > config->expect_continue_threshold) {
    out.headers.push_back({"Expect", "100-continue"});
  }

  const bool upload = in_upload_operations(request.operation);
  const bool check_crc = config->enable_crc64 && upload;
  // A body whose CRC-64 the caller computed is not read again for it (not for appends, whose
  // checksum continues the object's).
  const std::optional<std::uint64_t> known_crc =
      check_crc && body && request.transfer && !request.transfer->init_crc64 ? request.transfer->body_crc64
                                                                              : std::nullopt;
  // A declared length of 0 sends no byte of the body, and the HTTP client need not read it at all:
  // its checksum is that of nothing, as without a body.
  const bool sends_nothing = !body || declared == 0;
  std::shared_ptr<Crc64Cell> cell;
  if (!body) {
    if (declared == -1) out.headers.push_back({"Content-Length", "0"});
  } else if (check_crc || (upload && request.transfer)) {
    if (check_crc && !known_crc && !sends_nothing) cell = std::make_shared<Crc64Cell>();
    auto reader = wrap_request_body(std::move(*body), cell, declared, request);
    if (request.transfer) {
      if (cell && request.transfer->init_crc64) reader->set_crc(cell, request.transfer->init_crc64);
      if (request.transfer->rate_limiter) reader->attach_rate_limiter(request.transfer->rate_limiter);
      if (request.transfer->listener) reader->set_listener(request.transfer->listener, request);
    }
    out.body = std::move(reader);
  } else {
    out.body = std::move(body->source);
  }

  auto exchange = client.http().send(std::move(out));
  auto response = co_await std::move(exchange);
  if (!response && response.error().kind == http::ErrorKind::build) {
    co_return std::unexpected(build_error(response.error().message));
  }
  context.content_length = declared;
  if (!response) {
    co_return std::unexpected(client_error_with_cause(
        "do request error", QozErrorCause::http_request(response.error().to_string())));
  }
  if (check_crc) {
    if (!request.transfer) request.transfer.emplace();
    // When nothing was sent the checksum is that of the data before it.
    request.transfer->crc64 = sends_nothing ? request.transfer->init_crc64.value_or(0)
                              : cell        ? cell->value.load()
                                            : *known_crc;
  }
  co_return std::move(*response);
}

}  // namespace qoz::sdk
