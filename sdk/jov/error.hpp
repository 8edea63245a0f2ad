// The SDK's error value, its display and log texts, and the reading of failed answers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/records/jov_error.hpp"
#include "sdk/records/jov_response_info.hpp"

namespace qoz::http {
struct Error;
}  // namespace qoz::http

namespace qoz::jov {

using JovError = sdk::records::jov::JovError;
using JovResponseInfo = sdk::records::jov::JovResponseInfo;

// Response headers in the order received; names lower-case as the HTTP layer hands them over.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// A transport failure as the HTTP layer classes it.
struct TransportError {
  std::string message;
  bool timeout = false;
  bool connect = false;
  bool request = false;
  bool body = false;
  std::uint16_t status = 0;
  std::vector<std::string> causes = {};  // display texts of the underlying errors, outermost first
};

// Builds the transport error from the HTTP client's error: a build failure (bad URL, header) did
// not arise while sending, so only send failures set `request`.
TransportError transport_error_from(const http::Error& e);

// The variants of JovSdkError, in the order of JovSdkErrorKind.
enum class JovSdkErrorKind : std::uint8_t { http, json, server, client, invalid_response, max_retries_exceeded };

class JovSdkError;

struct JovJsonError {
  std::string text;  // the decoder's error text
};
struct JovClientError {
  std::string text;
};
struct JovInvalidResponse {
  std::string text;
};
struct JovMaxRetriesExceeded {
  std::uint32_t attempts = 0;
  std::shared_ptr<const JovSdkError> last_error;  // never null
};

class JovSdkError {
 public:
  JovSdkError(TransportError e) : value_(std::move(e)) {}         // NOLINT: each payload is an error
  JovSdkError(JovJsonError e) : value_(std::move(e)) {}           // NOLINT
  JovSdkError(JovError e) : value_(std::move(e)) {}               // NOLINT
  JovSdkError(JovClientError e) : value_(std::move(e)) {}         // NOLINT
  JovSdkError(JovInvalidResponse e) : value_(std::move(e)) {}     // NOLINT
  JovSdkError(JovMaxRetriesExceeded e) : value_(std::move(e)) {}  // NOLINT

  static JovSdkError json(std::string text) { return JovJsonError{std::move(text)}; }
  static JovSdkError client(std::string text) { return JovClientError{std::move(text)}; }
  static JovSdkError invalid_response(std::string text) { return JovInvalidResponse{std::move(text)}; }
  static JovSdkError max_retries_exceeded(std::uint32_t attempts, JovSdkError last);

  JovSdkErrorKind kind() const noexcept { return static_cast<JovSdkErrorKind>(value_.index()); }
  const TransportError* http() const noexcept { return std::get_if<TransportError>(&value_); }
  const JovError* server() const noexcept { return std::get_if<JovError>(&value_); }
  const JovMaxRetriesExceeded* max_retries() const noexcept {
    return std::get_if<JovMaxRetriesExceeded>(&value_);
  }

  std::string display() const;

 private:
  std::variant<TransportError, JovJsonError, JovError, JovClientError, JovInvalidResponse, JovMaxRetriesExceeded>
      value_;
};

std::string display_jov_error(const JovError& e);
// Log text of an error: details of transport failures and of the last error of a retry series.
std::string error_chain_text(const JovSdkError& e);

inline constexpr std::size_t kMessageBodyLimit = 16384;
std::string truncate_body_text(std::string_view body);

// The first request-id header present, when its value is usable as text.
std::optional<std::string> request_id_from_headers(const ResponseHeaders& headers);
std::map<std::string, std::string> header_map(const ResponseHeaders& headers);
JovResponseInfo response_info_from_headers(std::uint16_t status, const ResponseHeaders& headers);

// Success below 400; otherwise the Server error built from the answer.
std::expected<void, JovSdkError> parse_jov_error_response(std::uint16_t status, const ResponseHeaders& headers,
                                                          std::string_view body);

}  // namespace qoz::jov
