// The object service's error body: the JSON record a reply with status 300 or above carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sdk/records/json_reader.hpp"

namespace qoz::sdk::records {

struct ErrorResponse {
  std::string code;
  std::string message;
  std::string host_id;
  std::string resource;
  std::string ec;
  std::string key;
  // Describe a rejected signature; decoded, never carried further.
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature_provided;
};

// Field index of a key of the error body; 9 (ignore) for any other key.
std::size_t error_response_field_index(std::string_view key) noexcept;

Status decode_error_response(JsonReader& reader, ErrorResponse& out);
// The whole body as one document.
Decoded<ErrorResponse> decode_error_response(std::string_view body);

}  // namespace qoz::sdk::records
