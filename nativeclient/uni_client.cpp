// The error value and the default operations of UniClient.
#include "nativeclient/uni_client.hpp"

#include <fmt/format.h>

#include "sdk/qoz/error.hpp"

namespace qoz::nc {

const std::string& UniError::message() const noexcept {
  if (const auto* c = client()) return c->message;
  return server()->message;
}

std::int64_t UniError::status_code() const noexcept {
  const auto* s = server();
  return s ? s->status_code : 0;
}

std::string_view UniError::code() const noexcept {
  const auto* s = server();
  return s ? std::string_view(s->code) : std::string_view();
}

std::string_view UniError::ec() const noexcept {
  const auto* s = server();
  return s ? std::string_view(s->ec) : std::string_view();
}

const UniErrorCause* UniError::cause() const noexcept {
  const auto* c = client();
  return c && c->cause ? &*c->cause : nullptr;
}

std::string UniError::to_string() const {
  if (const auto* c = client()) {
    if (c->stream_failure) return c->message;
    if (c->cause) return fmt::format("message: {}, cause: {}", c->message, c->cause->text);
    return fmt::format("message: {}", c->message);
  }
  const auto& s = *server();
  if (!s.ec.empty()) {
    return fmt::format("status_code: {}, code: {}, request_id: {}, ec: {}, message: {}", s.status_code,
                       s.code, s.request_id, s.ec, s.message);
  }
  return fmt::format("status_code: {}, code: {}, request_id: {}, message: {}", s.status_code, s.code,
                     s.request_id, s.message);
}

std::string UniError::debug() const {
  if (const auto* c = client()) {
    std::optional<sdk::QozErrorCause> cause;
    if (c->cause) cause = sdk::QozErrorCause{static_cast<sdk::QozErrorCause::Kind>(c->cause->kind), c->cause->text};
    return sdk::QozError(sdk::QozClientError{c->message, std::move(cause), c->request_url}).debug();
  }
  const auto& s = *server();
  sdk::QozServerError out;
  out.message = s.message;
  out.code = s.code;
  out.host_id = s.host_id;
  out.resource = s.resource;
  out.status_code = s.status_code;
  out.request_id = s.request_id;
  out.ec = s.ec;
  out.key = s.key;
  out.id2 = s.id2;
  for (const auto& [k, v] : s.header) out.header.emplace(k, v);
  out.request_url = s.request_url;
  return sdk::QozError(std::move(out)).debug();
}

UniError client_error_from_str(std::string_view message) {
  return UniClientError{std::string(message), std::nullopt, {}};
}

UniError client_error_from_string(std::string message) {
  return UniClientError{std::move(message), std::nullopt, {}};
}

UniFuture<UniHeadUploadedPartOutput> UniClient::head_uploaded_part(std::string bucket, std::string key,
                                                                   std::string upload_id, std::int64_t part_number,
                                                                   std::optional<UniSse> sse) {
  if (upload_id.empty()) co_return std::unexpected(client_error_from_str("head_uploaded_part::upload_id is empty"));
  if (part_number <= 0) {
    co_return std::unexpected(client_error_from_str("head_uploaded_part::part_number is less than 0"));
  }
  auto op = do_head_uploaded_part(std::move(bucket), std::move(key), std::move(upload_id), part_number,
                                  std::move(sse));
  co_return co_await std::move(op);
}

UniFuture<UniGetObjectOutput> UniClient::get_uploaded_part(std::string bucket, std::string key,
                                                           std::string upload_id, std::int64_t part_number,
                                                           std::optional<std::string> if_match,
                                                           std::optional<std::string> range,
                                                           std::optional<UniRateLimiter> rate_limiter,
                                                           std::optional<UniSse> sse) {
  if (upload_id.empty()) co_return std::unexpected(client_error_from_str("get_uploaded_part::upload_id is empty"));
  if (part_number <= 0) {
    co_return std::unexpected(client_error_from_str("get_uploaded_part::part_number is less than 0"));
  }
  auto op = do_get_uploaded_part(std::move(bucket), std::move(key), std::move(upload_id), part_number,
                                 std::move(if_match), std::move(range), std::move(rate_limiter), std::move(sse));
  co_return co_await std::move(op);
}

}  // namespace qoz::nc
