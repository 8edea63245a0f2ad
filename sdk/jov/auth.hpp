// HMAC-SHA256 request signing of the directory service.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace qoz::jov {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct CanonicalRequest {
  std::string x_date;
  std::string date;
  std::string canonical_request;
  std::string signed_headers;
};

// Payload hash sent for every request: SHA-256 of the text "UNSIGNED-PAYLOAD", in hex.
std::string unsigned_payload_hash();

std::string sha256_hex(std::string_view bytes);
std::array<std::uint8_t, 32> jov_hmac_sha256(std::string_view key, std::string_view message);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (and "/" when `encode_slash` is false).
std::string jov_uri_encode(std::string_view text, bool encode_slash);
// "+" is a blank, "%XX" a byte; a stray "%" stays; the result is repaired UTF-8.
std::string jov_uri_decode(std::string_view text);

// `path` is the operation's path before any encoding.
CanonicalRequest jov_canonical_request(std::string_view method, std::string_view url,
                                       std::string_view path, std::string_view x_date,
                                       const HeaderPairs& headers, std::string_view payload_hash);
std::string jov_string_to_sign(std::string_view x_date, std::string_view date, std::string_view region,
                               std::string_view service, std::string_view canonical_request);
std::array<std::uint8_t, 32> jov_signing_key(std::string_view secret, std::string_view date,
                                             std::string_view region, std::string_view service);

// Returns the Authorization value.
std::string sign_jov_request(std::string_view method, std::string_view url, std::string_view path,
                             std::string_view x_date, const HeaderPairs& headers,
                             std::string_view payload_hash, std::string_view access_key_id,
                             std::string_view secret_access_key, std::string_view region,
                             std::string_view service);

}  // namespace qoz::jov
