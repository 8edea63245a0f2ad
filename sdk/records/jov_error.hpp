// The directory service's error body (bare or wrapped in an envelope) and the OAuth token answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/records/json_reader.hpp"

namespace qoz::sdk::records::jov {

struct JovError {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
  // Never read from the body: set from the failed answer.
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::uint16_t> status;

  bool operator==(const JovError&) const = default;
};

struct ErrorEnvelope {
  std::optional<JovError> error;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> token_type;
};

std::size_t jov_error_field_index(std::string_view key) noexcept;

Status deserialize_jov_error(JsonReader& reader, JovError& out);
// Null gives an absent error.
Status deserialize_optional_jov_error(JsonReader& reader, std::optional<JovError>& out);

Decoded<JovError> deserialize_jov_error(std::string_view body);
Decoded<ErrorEnvelope> deserialize_error_envelope(std::string_view body);
Decoded<TokenResponse> deserialize_token_response(std::string_view body);

}  // namespace qoz::sdk::records::jov
