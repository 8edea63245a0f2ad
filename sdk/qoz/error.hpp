// QozError: the one error value of the object-storage SDK (and of every backend operation).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qoz::sdk {

// The underlying failure of a client error; the order is relied on by metrics and retry rules.
struct QozErrorCause {
  enum class Kind : std::uint8_t {
    url_parse,        // UrlParseError
    date_time_parse,  // DateTimeParseError
    http_request,     // HttpRequestError
    io,               // IoError
    json,             // JsonError
    other,            // DefaultError
  };
  Kind kind = Kind::other;
  // The payload: the parser's description of its error kind, or the failure text.
  std::string text;

  static QozErrorCause url_parse(std::string t) { return {Kind::url_parse, std::move(t)}; }
  static QozErrorCause date_time_parse(std::string t) { return {Kind::date_time_parse, std::move(t)}; }
  static QozErrorCause http_request(std::string t) { return {Kind::http_request, std::move(t)}; }
  static QozErrorCause io(std::string t) { return {Kind::io, std::move(t)}; }
  static QozErrorCause json(std::string t) { return {Kind::json, std::move(t)}; }
  static QozErrorCause other(std::string t) { return {Kind::other, std::move(t)}; }

  // The payload text; the variant name is not written.
  const std::string& display() const noexcept { return text; }
  // "IoError(\"text\")"
  std::string debug() const;
  std::string_view variant_name() const noexcept;

  friend bool operator==(const QozErrorCause&, const QozErrorCause&) = default;
};

using HeaderMap = std::map<std::string, std::string, std::less<>>;

struct QozClientError {
  std::string message;
  std::optional<QozErrorCause> cause;
  std::string request_url;

  friend bool operator==(const QozClientError&, const QozClientError&) = default;
};

struct QozServerError {
  std::string message;
  std::string code;
  std::string host_id;
  std::string resource;
  std::int64_t status_code = 0;
  std::string request_id;
  std::string ec;
  std::string key;
  std::string id2;
  HeaderMap header;
  std::string request_url;

  friend bool operator==(const QozServerError&, const QozServerError&) = default;
};

class QozError {
 public:
  QozError(QozClientError e) : value_(std::move(e)) {}  // NOLINT: a client error is a QozError
  QozError(QozServerError e) : value_(std::move(e)) {}  // NOLINT

  bool is_client() const noexcept { return std::holds_alternative<QozClientError>(value_); }
  bool is_server() const noexcept { return std::holds_alternative<QozServerError>(value_); }
  const QozClientError* client() const noexcept { return std::get_if<QozClientError>(&value_); }
  const QozServerError* server() const noexcept { return std::get_if<QozServerError>(&value_); }
  QozClientError* client() noexcept { return std::get_if<QozClientError>(&value_); }
  QozServerError* server() noexcept { return std::get_if<QozServerError>(&value_); }

  const std::string& message() const noexcept;
  const std::string& request_url() const noexcept;
  void set_request_url(std::string url);
  // The cause of a client error, when it has one.
  const QozErrorCause* source() const noexcept;

  // "message: m" / "message: m, cause: c" / "status_code: 404, code: c, request_id: r[, ec: e], message: m"
  std::string to_string() const;
  // "QozClientError { message: \"m\", cause: None, request_url: \"\" }"
  std::string debug() const;

  friend bool operator==(const QozError&, const QozError&) = default;

 private:
  std::variant<QozClientError, QozServerError> value_;
};

template <class T>
using QozResult = std::expected<T, QozError>;

// A client error with a message only (no cause, empty request URL).
inline QozError client_error(std::string message) {
  return QozClientError{std::move(message), std::nullopt, {}};
}
// The answer of an input that has no bucket to give (ListBuckets): "unsupported".
inline QozError unsupported_error() { return client_error("unsupported"); }
inline QozError client_error_with_cause(std::string message, QozErrorCause cause) {
  return QozClientError{std::move(message), std::move(cause), {}};
}
// Replaces the request URL of either variant.
inline QozError set_request_url(QozError error, std::string url) {
  error.set_request_url(std::move(url));
  return error;
}

}  // namespace qoz::sdk
