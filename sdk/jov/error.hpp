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
#include <vector>

#include "sdk/records/jov_error.hpp"
#include "sdk/records/jov_response_info.hpp"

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

enum class JovSdkErrorKind : std::uint8_t { Http, Json, Server, Client, InvalidResponse, MaxRetriesExceeded };

struct JovSdkError {
  JovSdkErrorKind kind = JovSdkErrorKind::Client;
  std::string text;                               // Json, Client, InvalidResponse
  TransportError http;                            // Http
  JovError server;                                // Server
  std::uint32_t attempts = 0;                     // MaxRetriesExceeded
  std::shared_ptr<const JovSdkError> last_error;  // MaxRetriesExceeded

  static JovSdkError from_http(TransportError e);
  static JovSdkError json(std::string text);
  static JovSdkError from_server(JovError e);
  static JovSdkError client(std::string text);
  static JovSdkError invalid_response(std::string text);
  static JovSdkError max_retries_exceeded(std::uint32_t attempts, JovSdkError last);

  std::string display() const;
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
