#include "sdk/qoz/error.hpp"

#include <fmt/format.h>

#include "sdk/records/json_reader.hpp"

namespace qoz::sdk {

using records::quoted_for_message;

std::string_view QozErrorCause::variant_name() const noexcept {
  switch (kind) {
    case Kind::url_parse: return "UrlParseError";
    case Kind::date_time_parse: return "DateTimeParseError";
    case Kind::http_request: return "HttpRequestError";
    case Kind::io: return "IoError";
    case Kind::json: return "JsonError";
    case Kind::other: return "DefaultError";
  }
  return "DefaultError";
}

std::string QozErrorCause::debug() const {
  if (kind == Kind::url_parse || kind == Kind::date_time_parse) {
    return fmt::format("{}({})", variant_name(), text);
  }
  return fmt::format("{}({})", variant_name(), quoted_for_message(text));
}

const std::string& QozError::message() const noexcept {
  return std::visit([](const auto& e) -> const std::string& { return e.message; }, value_);
}

const std::string& QozError::request_url() const noexcept {
  return std::visit([](const auto& e) -> const std::string& { return e.request_url; }, value_);
}

void QozError::set_request_url(std::string url) {
  std::visit([&](auto& e) { e.request_url = std::move(url); }, value_);
}

const QozErrorCause* QozError::source() const noexcept {
  const auto* c = client();
  return c && c->cause ? &*c->cause : nullptr;
}

std::string QozError::to_string() const {
  if (const auto* c = client()) {
    if (c->cause) return fmt::format("message: {}, cause: {}", c->message, c->cause->display());
    return fmt::format("message: {}", c->message);
  }
  const auto& s = *server();
  if (!s.ec.empty()) {
    return fmt::format("status_code: {}, code: {}, request_id: {}, ec: {}, message: {}",
                       s.status_code, s.code, s.request_id, s.ec, s.message);
  }
  return fmt::format("status_code: {}, code: {}, request_id: {}, message: {}", s.status_code,
                     s.code, s.request_id, s.message);
}

std::string QozError::debug() const {
  if (const auto* c = client()) {
    return fmt::format("QozClientError {{ message: {}, cause: {}, request_url: {} }}",
                       quoted_for_message(c->message),
                       c->cause ? "Some(" + c->cause->debug() + ")" : std::string("None"),
                       quoted_for_message(c->request_url));
  }
  const auto& s = *server();
  std::string header = "{";
  bool first = true;
  for (const auto& [k, v] : s.header) {
    header += first ? "" : ", ";
    header += quoted_for_message(k) + ": " + quoted_for_message(v);
    first = false;
  }
  header += "}";
  return fmt::format(
      "QozServerError {{ message: {}, code: {}, host_id: {}, resource: {}, status_code: {}, "
      "request_id: {}, ec: {}, key: {}, id2: {}, header: {}, request_url: {} }}",
      quoted_for_message(s.message), quoted_for_message(s.code), quoted_for_message(s.host_id),
      quoted_for_message(s.resource), s.status_code, quoted_for_message(s.request_id), quoted_for_message(s.ec),
      quoted_for_message(s.key), quoted_for_message(s.id2), header, quoted_for_message(s.request_url));
}

}  // namespace qoz::sdk
