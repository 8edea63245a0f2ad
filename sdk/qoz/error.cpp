#include "sdk/qoz/error.hpp"

#include <fmt/format.h>

namespace qoz::sdk {

namespace {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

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
  return fmt::format("{}({})", variant_name(), debug_quoted(text));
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
                       debug_quoted(c->message),
                       c->cause ? "Some(" + c->cause->debug() + ")" : std::string("None"),
                       debug_quoted(c->request_url));
  }
  const auto& s = *server();
  std::string header = "{";
  bool first = true;
  for (const auto& [k, v] : s.header) {
    header += first ? "" : ", ";
    header += debug_quoted(k) + ": " + debug_quoted(v);
    first = false;
  }
  header += "}";
  return fmt::format(
      "QozServerError {{ message: {}, code: {}, host_id: {}, resource: {}, status_code: {}, "
      "request_id: {}, ec: {}, key: {}, id2: {}, header: {}, request_url: {} }}",
      debug_quoted(s.message), debug_quoted(s.code), debug_quoted(s.host_id),
      debug_quoted(s.resource), s.status_code, debug_quoted(s.request_id), debug_quoted(s.ec),
      debug_quoted(s.key), debug_quoted(s.id2), header, debug_quoted(s.request_url));
}

}  // namespace qoz::sdk
